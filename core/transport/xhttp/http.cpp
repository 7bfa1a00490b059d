#include "transport/xhttp/http.h"

#include "component/http/query.h"
#include "component/http/reason.h"
#include "transport/httpobfs/http_head.h"

namespace lunvo::transport::xhttp {

std::string CanonicalKey(std::string_view name) { return httpobfs::CanonicalHeaderKey(name); }

void HeaderSet(Header& h, std::string_view name, std::string value) { h[CanonicalKey(name)] = {std::move(value)}; }

std::string HeaderGet(const Header& h, std::string_view name) {
  auto it = h.find(CanonicalKey(name));
  // An empty result can also mean a header that is present with an empty value; HeaderHas tells
  // the two apart.
  return it == h.end() || it->second.empty() ? std::string() : it->second.front();
}

bool HeaderHas(const Header& h, std::string_view name) {
  auto it = h.find(CanonicalKey(name));
  return it != h.end() && !it->second.empty();
}

void HeaderDel(Header& h, std::string_view name) { h.erase(CanonicalKey(name)); }

Query ParseQuery(std::string_view raw) { return component::http::ParseQuery(raw); }
std::string EncodeQuery(const Query& q) { return component::http::EncodeQuery(q); }
std::string QueryFirst(const Query& q, std::string_view key) { return component::http::FirstValue(q, key); }

namespace {
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

// Example: the line a=1; b="x y"; junk; =z gives (a, 1) and (b, x y). Parts without "=" or with an
// empty name are skipped, and repeated names are all kept.
std::vector<std::pair<std::string, std::string>> ParseCookies(const Header& h) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = h.find("Cookie");
  if (it == h.end()) return out;
  for (std::string_view line : it->second) {
    while (!line.empty()) {
      auto semi = line.find(';');
      // Without a semicolon, semi is npos and substr takes the whole rest; the next line then
      // empties line, which ends the loop.
      std::string_view part = trimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view value = part.substr(eq + 1);
      // The size check keeps a value that is a single quote character from being treated as a
      // quoted pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.emplace_back(std::string(part.substr(0, eq)), std::string(value));
    }
  }
  return out;
}

std::optional<std::string> CookieValue(const Header& h, std::string_view name) {
  for (auto& [k, v] : ParseCookies(h)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Task<Result<void>> DrainBody(Body& b, size_t max) {
  std::vector<std::byte> buf(16384);
  size_t total = 0;
  for (;;) {
    auto n = co_await b.Read(buf);
    if (!n) {
      if (n.error().Is(errors::EOF_())) co_return Result<void>{};
      co_return Fail(n.error());
    }
    total += *n;
    // Passing max also ends in success, so a success result does not prove that the body reached
    // its end.
    if (total > max) co_return Result<void>{};
  }
}

std::string Request::URLString() const {
  // Built from URLHost even when Host overrides the name the request carries.
  std::string out = Scheme + "://" + URLHost + Path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

void Request::AddCookie(std::string_view name, std::string_view value) {
  std::string pair = std::string(name) + "=" + std::string(value);
  auto& v = Headers["Cookie"];
  if (v.empty()) {
    v.push_back(std::move(pair));
  } else {
    // Further cookies join the first header line, so a=1 followed by b=2 is sent as "a=1; b=2" and
    // not as two Cookie lines.
    v.front() += "; " + pair;
  }
}

std::string_view StatusText(int code) { return component::http::ReasonPhrase(code); }

Task<void> HttpError(ServerExchange& ex, std::string_view message, int code) {
  std::string body = std::string(message) + "\n";
  ex.ResponseHeaders.erase("Content-Length");
  HeaderSet(ex.ResponseHeaders, "Content-Type", "text/plain; charset=utf-8");
  HeaderSet(ex.ResponseHeaders, "X-Content-Type-Options", "nosniff");
  // The length includes the added line end: "Not Found" gives 10. It must be set before
  // WriteHeader, which sends the headers only once.
  HeaderSet(ex.ResponseHeaders, "Content-Length", std::to_string(body.size()));
  auto h = co_await ex.WriteHeader(code);
  if (!h) co_return;
  (void)co_await ex.Write(std::as_bytes(std::span(body)));
}

}  // namespace lunvo::transport::xhttp
