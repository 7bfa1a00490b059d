/*
 * Reads HTTP/1.0 and HTTP/1.1 heads from a buffered reader, turns them into Request or Response
 * values, writes heads back out and relays bodies. A head passes through readLine and
 * readHeadLines, then through first-line parsing, parseHeaders and bodyFraming; ParseRequestHead
 * enters the same request parser with text already in memory. The framing decided there is kept in
 * Body, and the head writers build the length or encoding header from it instead of copying the
 * received fields. A caller reads the head first and then gives CopyBody the same reader, which
 * may already hold body bytes buffered behind the head. Failures come back as error results.
 */
#include "listener/http/message.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "component/http/reason.h"

namespace lunvo::listener::http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char holding
    // a byte above 127 can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result is a view into s, so the caller's storage has to outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The first match wins. An absent field and one with an empty value both give an empty string; Has
// tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}
bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}
std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}
void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}
// Replaces every field of that name, whatever its case. Del has to run before name is moved from,
// as it still compares against it.
void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

std::string Request::Proto() const { return fmt::format("HTTP/{}.{}", ProtoMajor, ProtoMinor); }

std::string_view StatusText(int code) { return component::http::ReasonPhrase(code); }

namespace {

// Allocated once and never destroyed, so the reference stays valid even while other statics are
// torn down at exit.
const Error& errHeadTooLarge() {
  static const Error& e = *new Error(Error::New("http: request or response head too large"));
  return e;
}

// One line without its line ending, at most limit bytes; budget is what the head may still take.
Task<Result<std::string>> readLine(common::net::BufReader& r, size_t limit) {
  std::string line;
  for (;;) {
    auto u = r.Unread();
    auto it = std::find(u.begin(), u.end(), std::byte{'\n'});
    const size_t take = static_cast<size_t>(it - u.begin()) + (it != u.end() ? 1 : 0);
    // The 2 leaves room for CRLF. Checking before the append keeps a peer that sends no LF from
    // growing the string without bound.
    if (line.size() + take > limit + 2) co_return Fail(errHeadTooLarge());
    line.append(reinterpret_cast<const char*>(u.data()), take);
    r.Consume(take);
    if (it != u.end()) break;
    // No LF so far and the buffered bytes are used up, so wait for at least one more byte.
    auto [peeked, err] = co_await r.Peek(1);
    if (peeked.empty()) {
      // An end of stream in the middle of a line is a truncated message; before its first byte it
      // is a plain EOF, which callers can treat as a peer that has finished.
      if (!line.empty() && err.Is(errors::EOF_())) co_return Fail(errors::UnexpectedEOF());
      co_return Fail(err ? err : errors::EOF_());
    }
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A bare LF uses one byte of the two allowed above, so a line one byte too long can get this
  // far. With limit 0, "x\n" passes the first check (2 bytes) and fails here (1 byte left).
  if (line.size() > limit) co_return Fail(errHeadTooLarge());
  co_return line;
}

// The lines of a head up to the empty line, bounded as a whole. The listener keeps this reader
// rather than the engine's Beast-based response-head reader (component/http/response_head.h):
// its clients may end lines with a bare LF and put stray empty lines before a request, heads are
// bounded in lines as well as bytes under the one "head too large" text, and its errors name
// the first 64 bytes of the line at fault; Beast rejects the first two and gives none of the rest.
Task<Result<std::vector<std::string>>> readHeadLines(common::net::BufReader& r) {
  std::vector<std::string> lines;
  size_t total = 0;
  for (;;) {
    // Also keeps the subtraction below from wrapping: the line ending is added after the limit was
    // applied, so total can end up to 2 above kMaxHeadBytes.
    if (total >= kMaxHeadBytes) co_return Fail(errHeadTooLarge());
    auto line = co_await readLine(r, kMaxHeadBytes - total);
    if (!line) co_return Fail(line.error());
    // Counted before the empty-line test, so an endless run of empty lines uses up the budget too.
    // A bare LF is also charged as 2.
    total += line->size() + 2;
    if (line->empty()) {
      if (lines.empty()) continue;  // stray empty lines before a request are skipped
      co_return lines;
    }
    // Tested before the push, so the list holds at most the first line plus kMaxHeaderLines
    // fields, the same bound as in ParseRequestHead.
    if (lines.size() > kMaxHeaderLines) co_return Fail(errHeadTooLarge());
    lines.push_back(std::move(*line));
  }
}

// An exact, case-sensitive match; for other text it returns false and leaves major and minor
// untouched.
bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (v == "HTTP/1.0") {
    major = 1, minor = 0;
    return true;
  }
  return false;
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    // Bytes above 127 fail whether char is signed (negative) or unsigned (127 or more). Space
    // fails as well, so "Host : a" is refused as a field name.
    return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

// Starts at index 1 because lines[0] is the request or status line. Calling front() relies on both
// line collectors never storing an empty line.
Result<void> parseHeaders(const std::vector<std::string>& lines, Header& h) {
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.front() == ' ' || l.front() == '\t') return Fail("malformed MIME header: continuation line");
    auto colon = l.find(':');
    if (colon == std::string_view::npos) return Failf("malformed MIME header line: {}", l.substr(0, 64));
    auto name = l.substr(0, colon);
    if (!validToken(name)) return Failf("malformed MIME header line: {}", l.substr(0, 64));
    // Runs on the raw line before TrimSpace, which would otherwise silently strip a stray CR at
    // the edge of the value.
    for (char c : l) {
      if (c == '\0' || c == '\r' || c == '\n') return Fail("malformed MIME header: invalid byte");
    }
    h.Add(std::string(name), std::string(TrimSpace(l.substr(colon + 1))));
  }
  return {};
}

// Transfer-Encoding is looked at first and decides alone when present; Content-Length is then not
// consulted. With neither, untilCloseDefault chooses: a response body runs until the connection
// closes, a request has none.
Result<Framing> bodyFraming(const Header& h, bool untilCloseDefault) {
  Framing f;
  auto te = h.Values("Transfer-Encoding");
  if (!te.empty()) {
    std::string last(TrimSpace(te.back()));
    // Only the final coding delimits the body, so "gzip, chunked" is accepted and "chunked, gzip"
    // is refused.
    if (auto comma = last.rfind(','); comma != std::string::npos) last = std::string(TrimSpace(last.substr(comma + 1)));
    if (!EqualFold(last, "chunked")) return Failf("unsupported transfer encoding: {}", te.back());
    f.kind = Framing::Chunked;
    // Codings before "chunked" are not undone here; they travel on with the body.
    std::string all;
    for (const auto& v : te) {
      if (!all.empty()) all += ", ";
      all += TrimSpace(v);
    }
    // Two fields "gzip" and "chunked" are joined to "gzip, chunked" and kept for the head writers.
    // Plain "chunked" leaves codings empty, which they write as "chunked".
    if (!EqualFold(all, "chunked")) f.codings = std::move(all);
    return f;
  }
  auto cl = h.Values("Content-Length");
  if (!cl.empty()) {
    std::string_view v = TrimSpace(cl.front());
    for (const auto& other : cl) {
      // Repeats are compared as trimmed text, not as numbers: "5" twice passes, "5" with "05"
      // fails.
      if (TrimSpace(other) != v) return Fail("http: message cannot contain multiple Content-Length headers");
    }
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be digits. from_chars takes no sign for an unsigned type and reports
    // overflow, so "-1", "5, 5" and numbers beyond 64 bits all fail.
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return Failf("bad Content-Length {}", v);
    f.kind = n == 0 ? Framing::None : Framing::Length;
    f.length = n;
    return f;
  }
  f.kind = untilCloseDefault ? Framing::UntilClose : Framing::None;
  return f;
}

URL parseTarget(std::string_view method, std::string_view uri, bool& ok) {
  URL u;
  ok = true;
  if (method == "CONNECT" && !uri.starts_with("/")) {
    u.Host = std::string(uri);
    return u;
  }
  if (uri.starts_with("/") || uri == "*") {
    u.Path = std::string(uri);
    return u;
  }
  auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    ok = false;
    return u;
  }
  u.Scheme = std::string(uri.substr(0, sep));
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  auto rest = uri.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  u.Host = std::string(rest.substr(0, end));
  // Drops user information, up to the last '@', so that it does not end up in the Host header.
  if (auto at = u.Host.rfind('@'); at != std::string::npos) u.Host.erase(0, at + 1);
  std::string path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty() || path.front() == '?') path = "/" + path;
  u.Path = std::move(path);
  return u;
}

// Needs at least one line. The first line is split at its first two spaces and the remainder must
// be exactly a version, so "GET /a b HTTP/1.1" fails as a bad version "b HTTP/1.1".
Result<Request> parseRequestLines(const std::vector<std::string>& lines) {
  Request req;
  std::string_view first = lines[0];
  auto s1 = first.find(' ');
  auto s2 = s1 == std::string_view::npos ? s1 : first.find(' ', s1 + 1);
  if (s1 == std::string_view::npos || s2 == std::string_view::npos) {
    return Failf("malformed HTTP request {:?}", std::string(first.substr(0, 64)));
  }
  req.Method = std::string(first.substr(0, s1));
  req.RequestURI = std::string(first.substr(s1 + 1, s2 - s1 - 1));
  if (!validToken(req.Method) || req.RequestURI.empty()) return Failf("malformed HTTP request {:?}", std::string(first.substr(0, 64)));
  if (!parseVersion(first.substr(s2 + 1), req.ProtoMajor, req.ProtoMinor)) {
    return Failf("malformed HTTP version {:?}", std::string(first.substr(s2 + 1, 16)));
  }
  // A control byte in the target would reach the upstream's request line and Host header.
  if (std::any_of(req.RequestURI.begin(), req.RequestURI.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Failf("parse {:?}: invalid control character in URL", req.RequestURI.substr(0, 64));
  }
  bool ok = false;
  req.Url = parseTarget(req.Method, req.RequestURI, ok);
  if (!ok) return Failf("parse {:?}: invalid URI for request", req.RequestURI.substr(0, 64));
  if (auto r = parseHeaders(lines, req.Headers); !r) return Fail(r.error());
  // A host in the target overrides the Host header; the header counts only for path targets or an
  // empty authority.
  req.Host = req.Url.Host.empty() ? req.Headers.Get("Host") : req.Url.Host;
  auto framing = bodyFraming(req.Headers, false);
  if (!framing) return Fail(framing.error());
  req.Body = *framing;
  return req;
}

}  // namespace

// The end of the text ends the head just as an empty line does, so the closing empty line is
// optional here, unlike in ReadRequest. Anything after the empty line is ignored, and text without
// a non-empty line gives EOF.
Result<Request> ParseRequestHead(std::string_view head) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < head.size()) {
    auto nl = head.find('\n', pos);
    std::string line(head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = nl == std::string_view::npos ? head.size() : nl + 1;
    if (line.empty()) {
      if (lines.empty()) continue;
      break;
    }
    lines.push_back(std::move(line));
    if (lines.size() > kMaxHeaderLines + 1) return Fail(errHeadTooLarge());
  }
  if (lines.empty()) return Fail(errors::EOF_());
  return parseRequestLines(lines);
}

Task<Result<Request>> ReadRequest(common::net::BufReader& r) {
  auto lines = co_await readHeadLines(r);
  if (!lines) co_return Fail(lines.error());
  co_return parseRequestLines(*lines);
}

// Needs the method of the request being answered, since an answer to HEAD has no body whatever its
// headers say. The view is used after suspension, so its bytes must live until the task ends.
Task<Result<Response>> ReadResponse(common::net::BufReader& r, std::string_view method) {
  for (;;) {
    auto lines = co_await readHeadLines(r);
    if (!lines) co_return Fail(lines.error());
    Response resp;
    std::string_view first = (*lines)[0];
    auto s1 = first.find(' ');
    if (s1 == std::string_view::npos || !parseVersion(first.substr(0, s1), resp.ProtoMajor, resp.ProtoMinor)) {
      co_return Failf("malformed HTTP response {:?}", std::string(first.substr(0, 64)));
    }
    auto rest = first.substr(s1 + 1);
    auto code = rest.substr(0, rest.find(' '));
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), resp.StatusCode);
    // Three characters are required as well as a full parse: "0200" fails on length and "-12" on
    // the range.
    if (code.size() != 3 || ec != std::errc() || p != code.data() + code.size() || resp.StatusCode < 100) {
      co_return Failf("malformed HTTP status code {:?}", std::string(code));
    }
    // With "200 OK", rest.substr(4) skips the code and the space; the three-character check above
    // makes that offset valid. With no space after the code, the standard phrase is used.
    resp.Reason = code.size() < rest.size() ? std::string(rest.substr(4)) : std::string(StatusText(resp.StatusCode));
    if (auto h = parseHeaders(*lines, resp.Headers); !h) co_return Fail(h.error());
    // Interim answers other than 101 are skipped, as the final answer follows.
    if (resp.StatusCode >= 100 && resp.StatusCode < 200 && resp.StatusCode != 101) continue;
    const bool noBody = method == "HEAD" || resp.StatusCode == 204 || resp.StatusCode == 304 || resp.StatusCode == 101;
    if (noBody) {
      resp.Body.kind = Framing::None;
      // An answer to HEAD announces the length of the body a GET would get; it is passed on.
      if (method == "HEAD") {
        // The kind stays None, so CopyBody reads nothing while WriteResponseHead still prints this
        // length. A framing error is ignored here, as there is no body to delimit.
        if (auto f = bodyFraming(resp.Headers, false); f && f->kind == Framing::Length) resp.Body.length = f->length;
      }
    } else {
      auto f = bodyFraming(resp.Headers, true);
      if (!f) co_return Fail(f.error());
      resp.Body = *f;
    }
    bool close = false;
    for (const auto& v : resp.Headers.Values("Connection")) {
      std::string_view list = v;
      // Connection is a comma-separated list, so "keep-alive, Close" also counts as close.
      while (!list.empty()) {
        auto comma = list.find(',');
        if (EqualFold(TrimSpace(list.substr(0, comma)), "close")) close = true;
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    }
    // HTTP/1.0 closes by default and stays open only when the peer says keep-alive.
    if (resp.ProtoMinor == 0 && !EqualFold(TrimSpace(resp.Headers.Get("Connection")), "keep-alive")) close = true;
    if (resp.Body.kind == Framing::UntilClose) close = true;
    resp.Close = close;
    co_return resp;
  }
}

// The version is always HTTP/1.1, whatever the request came in with. Host, Content-Length and
// Transfer-Encoding are skipped among the fields because they are written from req.Host and
// req.Body; copying them too would send them twice.
std::string WriteRequestHead(const Request& req) {
  std::string out;
  out.reserve(256);
  fmt::format_to(std::back_inserter(out), "{} {} HTTP/1.1\r\nHost: {}\r\n", req.Method,
                 req.Url.Path.empty() ? "/" : req.Url.Path, req.Host);
  for (const auto& [k, v] : req.Headers.Fields()) {
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", k, v);
  }
  if (req.Body.kind == Framing::Length) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", req.Body.length);
  if (req.Body.kind == Framing::Chunked) {
    fmt::format_to(std::back_inserter(out), "Transfer-Encoding: {}\r\n",
                   req.Body.codings.empty() ? "chunked" : req.Body.codings);
  }
  out += "\r\n";
  return out;
}

// Keeps the version stored in resp, unlike WriteRequestHead. An UntilClose body gets no length or
// encoding header, since its end is the close of the connection.
std::string WriteResponseHead(const Response& resp) {
  std::string out;
  out.reserve(256);
  std::string_view reason = resp.Reason.empty() ? StatusText(resp.StatusCode) : std::string_view(resp.Reason);
  fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {:03d} {}\r\n", resp.ProtoMajor, resp.ProtoMinor,
                 resp.StatusCode, reason);
  for (const auto& [k, v] : resp.Headers.Fields()) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", k, v);
  }
  const bool bodyless = resp.StatusCode == 101 || resp.StatusCode == 204 || resp.StatusCode == 304 ||
                        (resp.StatusCode >= 100 && resp.StatusCode < 200);
  if (resp.Body.kind == Framing::Length) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", resp.Body.length);
  } else if (resp.Body.kind == Framing::Chunked) {
    fmt::format_to(std::back_inserter(out), "Transfer-Encoding: {}\r\n",
                   resp.Body.codings.empty() ? "chunked" : resp.Body.codings);
  } else if (resp.Body.kind == Framing::None && !bodyless) {
    // A keep-alive client needs to know where an empty answer ends; an answer to HEAD keeps the
    // length it announces.
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", resp.Body.length);
  }
  if (resp.Close && !resp.Headers.Has("Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

namespace {

// With a null w the bytes are dropped and success is returned, so CopyBody can be used to drain a
// body.
Task<Result<void>> writeAll(NetConn* w, std::span<const std::byte> b) {
  if (!w || b.empty()) co_return Result<void>{};
  auto r = co_await w->Write(b);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

// Holds s by reference across the write, so a temporary string has to be awaited within the
// expression that creates it.
Task<Result<void>> writeText(NetConn* w, const std::string& s) {
  co_return co_await writeAll(w, std::as_bytes(std::span(s.data(), s.size())));
}

// Copies exactly n bytes (or until the end of the stream when untilEnd).
// Bodies move in chunks of up to 1 MiB: from an upstream that is an in-memory pipe, every
// read is a round trip with the writer (the relay behind it, whose bulk reads are that large),
// so the chunk size sets the number of round trips. The buffer is taken without being filled,
// so a body that ends early leaves the pages its reads never reached untouched.
Task<Result<uint64_t>> copyN(common::net::BufReader& r, NetConn* w, uint64_t n, bool untilEnd) {
  constexpr size_t kChunk = 1024 * 1024;
  const size_t size = untilEnd ? kChunk : size_t(std::min<uint64_t>(n, kChunk));
  // At least one byte is allocated even when n is 0; the loop is then not entered and 0 is
  // returned.
  auto storage = std::make_unique_for_overwrite<std::byte[]>(std::max<size_t>(size, 1));
  const std::span<std::byte> buf(storage.get(), size);
  uint64_t done = 0;
  while (untilEnd || done < n) {
    size_t want = buf.size();
    // Never asks for more than the rest of the body, so the next message stays in the reader. For
    // 2.5 MiB with full reads, the sizes are 1 MiB, 1 MiB and 0.5 MiB.
    if (!untilEnd) want = static_cast<size_t>(std::min<uint64_t>(want, n - done));
    auto got = co_await r.Read(buf.first(want));
    if (!got) {
      // End of stream is the normal finish only for a body without a known length; otherwise the
      // body was cut short.
      if (untilEnd && got.error().Is(errors::EOF_())) break;
      if (got.error().Is(errors::EOF_())) co_return Fail(errors::UnexpectedEOF());
      co_return Fail(got.error());
    }
    if (*got == 0) continue;
    auto wr = co_await writeAll(w, buf.first(*got));
    if (!wr) co_return Fail(wr.error());
    done += *got;
  }
  co_return done;
}

}  // namespace

// Returns the number of body bytes moved. For chunked bodies the chunk framing is passed on to w
// as well, but size lines and trailers are not counted.
Task<Result<uint64_t>> CopyBody(common::net::BufReader& r, NetConn* w, const Framing& framing) {
  switch (framing.kind) {
    case Framing::None:
      co_return uint64_t(0);
    case Framing::Length:
      co_return co_await copyN(r, w, framing.length, false);
    case Framing::UntilClose:
      co_return co_await copyN(r, w, 0, true);
    case Framing::Chunked:
      break;
  }
  uint64_t total = 0;
  for (;;) {
    auto line = co_await readLine(r, kMaxLineBytes);
    if (!line) co_return Fail(line.error());
    // Drops a chunk extension for parsing only: "1a;x=y" gives size 26, and the full line is still
    // forwarded.
    std::string_view sizeText = TrimSpace(std::string_view(*line).substr(0, line->find(';')));
    uint64_t size = 0;
    auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    // The full-match test also refuses "0x10", where base 16 parsing stops at the 'x'.
    if (sizeText.empty() || ec != std::errc() || p != sizeText.data() + sizeText.size()) {
      co_return Fail("invalid byte in chunk length");
    }
    if (auto wr = co_await writeText(w, *line + "\r\n"); !wr) co_return Fail(wr.error());
    if (size == 0) break;
    auto got = co_await copyN(r, w, size, false);
    if (!got) co_return Fail(got.error());
    total += *got;
    // The limit of 0 accepts nothing but an empty line, so data running past the announced chunk
    // size fails here instead of being read as the next size line.
    auto crlf = co_await readLine(r, 0);
    if (!crlf) co_return Fail(crlf.error());
    if (auto wr = co_await writeText(w, "\r\n"); !wr) co_return Fail(wr.error());
  }
  // Trailer lines up to the empty line.
  for (size_t lines = 0;; ++lines) {
    auto line = co_await readLine(r, kMaxLineBytes);
    if (!line) co_return Fail(line.error());
    if (lines > kMaxHeaderLines) co_return Fail(errHeadTooLarge());
    // Written before the empty-line test, because the receiver needs that empty line to see the
    // end of the body.
    if (auto wr = co_await writeText(w, *line + "\r\n"); !wr) co_return Fail(wr.error());
    if (line->empty()) break;
  }
  co_return total;
}

}  // namespace lunvo::listener::http
