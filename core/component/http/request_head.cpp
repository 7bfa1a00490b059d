/*
 * Reads an HTTP/1 request head line by line from a buffered reader, keeping both the parsed parts
 * and the raw lines. ReadHTTPHeader takes one line at a time from ReadLine, records it before
 * acting on its read error, then splits it. Its exits share one closure, which drops the head on
 * failure.
 */
#include "component/http/request_head.h"

#include <cctype>
#include <cstring>

namespace lunvo::component::http {

std::string ToLower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Task<Error> ReadLine(common::net::BufReader& r, std::string& out) {
  for (;;) {
    auto u = r.Unread();
    const auto* p = reinterpret_cast<const char*>(u.data());
    if (const void* nl = std::memchr(p, '\n', u.size())) {
      const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
      out.append(p, n);
      r.Consume(n);
      co_return Error();
    }
    if (u.size() >= common::net::BufReader::kSize) {
      out.append(p, u.size());
      r.Consume(u.size());
      auto [rest, full] = co_await r.Peek(common::net::BufReader::kSize + 1);  // the reader's buffer-full error
      (void)rest;
      co_return full;
    }
    // Asking for one byte more than is held waits for new input. An error that arrives with new
    // bytes is put off, so a newline among them still completes the line.
    auto [got, err] = co_await r.Peek(u.size() + 1);
    if (err && got.size() <= u.size()) {
      out.append(reinterpret_cast<const char*>(got.data()), got.size());
      r.Consume(got.size());
      co_return err;
    }
  }
}

const Error& ErrHeaderTooLarge() {
  static const Error& e = *new Error(Error::New("http header too large"));
  return e;
}

Task<ReadHeadResult> ReadHTTPHeader(common::net::BufReader& r) {
  ReadHeadResult out;
  auto finish = [&out, &r](Error e) {
    out.err = std::move(e);
    if (out.err) out.head.reset();
    auto u = r.Unread();
    // Copied without Consume, so these bytes also stay in r.
    out.rest.assign(u.begin(), u.end());
    return std::move(out);
  };
  HTTPRequestHeader h;
  bool first = true;
  for (;;) {
    std::string line;
    Error e = co_await ReadLine(r, line);
    // Checked before appending, so recorded never passes the limit: with 32760 bytes held, a line
    // of 8 fits and one of 9 fails.
    if (out.recorded.size() + line.size() > kMaxRecordedHead) co_return finish(ErrHeaderTooLarge());
    out.recorded += line;
    if (e) co_return finish(e);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (first) {
      first = false;
      const auto a = line.find(' ');
      const auto b = a == std::string::npos ? std::string::npos : line.find(' ', a + 1);
      if (b == std::string::npos) co_return finish(Error::New("invalid request line"));
      // Only the first two spaces split: "GET /a b HTTP/1.1" gives target "/a" and proto "b
      // HTTP/1.1".
      h.method = line.substr(0, a);
      h.target = line.substr(a + 1, b - a - 1);
      h.proto = line.substr(b + 1);
      continue;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = ToLower(Trim(std::string_view(line).substr(0, colon)));
    if (name.empty()) continue;
    // try_emplace leaves an existing entry alone: after "Host: a", a later "HOST: b" changes
    // nothing.
    h.headers.try_emplace(std::move(name), std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
  out.head = std::move(h);
  co_return finish(Error());
}

}  // namespace lunvo::component::http
