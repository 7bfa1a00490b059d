/*
 * Writes and parses HTTP/1.1 request and response heads. Requests are parsed here, byte by byte,
 * with one size budget running through the request line and the headers. Responses go through the
 * shared ResponseHeadReader, and toHead turns its result or fault into this package's types and
 * messages. Both paths store header names in canonical form, which HeaderGet relies on to find
 * them.
 */
#include "transport/httpobfs/http_head.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "component/http/response_head.h"

namespace lunvo::transport::httpobfs {

// Capitalises the first letter and each one after a hyphen and lowers the rest: "x-real-IP"
// becomes "X-Real-Ip". The uint8_t casts matter because toupper and tolower are undefined for
// negative char values.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper) c = char(std::toupper(uint8_t(c)));
    else c = char(std::tolower(uint8_t(c)));
    upper = c == '-';
  }
  return out;
}

std::string HeaderGet(const Header& h, std::string_view name) {
  // Only the name asked for is converted, so a key put into the map in another form is not found.
  auto it = h.find(CanonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return {};
  return it->second.front();
}

namespace {

void encodeHeaders(std::string& out, const Header& h) {
  for (const auto& [k, vs] : h) {
    for (const auto& v : vs) {
      // A value cannot carry a line break into the head.
      std::string clean;
      // Replaced one for one: "a\r\nb" is written with two spaces between a and b.
      for (char c : v) clean += (c == '\r' || c == '\n') ? ' ' : c;
      fmt::format_to(std::back_inserter(out), "{}: {}\r\n", k, clean);
    }
  }
}

// One line without its CRLF (a bare LF is accepted), counting against the head's budget.
template <class R>
Task<Result<std::string>> readLine(R& r, size_t& budget) {
  std::string line;
  for (;;) {
    auto b = co_await r.ReadByte();
    if (!b) {
      // A head must end in an empty line, so a stream that ends before it was cut short.
      if (b.error().Is(errors::EOF_()) ) co_return std::unexpected(errors::UnexpectedEOF());
      co_return std::unexpected(b.error());
    }
    // Line ends count too: "Host: a\r\n" uses 9 bytes of the budget. The test comes after the
    // read, so a head of exactly the budget's size still passes.
    if (budget == 0) co_return std::unexpected(Error::New("http: message head too large"));
    --budget;
    const char c = char(*b);
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    line += c;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class R>
Task<Result<Header>> readHeaders(R& r, size_t& budget) {
  Header h;
  for (;;) {
    auto line = co_await readLine(r, budget);
    if (!line) co_return std::unexpected(line.error());
    if (line->empty()) co_return h;
    const auto colon = line->find(':');
    if (colon == std::string::npos || colon == 0) {
      co_return std::unexpected(Error::New(fmt::format("http: malformed header line {:?}", *line)));
    }
    const std::string_view name = trim(std::string_view(*line).substr(0, colon));
    // Blanks around the name were trimmed above, so this finds those inside it: "X Y: 1" is
    // refused.
    if (name.find_first_of(" \t") != std::string_view::npos) {
      co_return std::unexpected(Error::New(fmt::format("http: malformed header line {:?}", *line)));
    }
    // Split at the first colon only, so "Host: a:80" keeps "a:80". A repeated name adds to the
    // same list in order of arrival.
    h[CanonicalHeaderKey(name)].emplace_back(trim(std::string_view(*line).substr(colon + 1)));
  }
}

}  // namespace

std::string RequestHead::Encode() const {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", Method.empty() ? "GET" : Method, Target, Host);
  Header h = Headers;
  // The Host field is written already; a second Host line from the map would contradict it.
  h.erase("Host");
  // Only the key is looked for. A User-Agent with an empty value list counts as present and writes
  // no line, which leaves the header out.
  if (h.find("User-Agent") == h.end()) h["User-Agent"] = {std::string(kDefaultUserAgent)};
  encodeHeaders(out, h);
  out += "\r\n";
  return out;
}

std::string ResponseHead::Encode() const {
  // Only Status is written, so it must hold the code as well as the reason; StatusCode plays no
  // part.
  std::string out = fmt::format("HTTP/1.1 {}\r\n", Status);
  encodeHeaders(out, Headers);
  out += "\r\n";
  return out;
}

namespace {

// The shared reader's outcome in this package's terms and texts.
Result<ResponseHead> toHead(Result<void> read, const component::http::ResponseHeadReader& reader) {
  using component::http::HeadFault;
  if (!read) {
    const auto f = component::http::FaultOf(read.error());
    // Not a parsing fault, so the error goes on unchanged.
    if (!f) return Fail(read.error());
    switch (f->fault) {
      case HeadFault::TooLarge: return Fail("http: message head too large");
      case HeadFault::BadStatusLine: return Failf("malformed HTTP response {:?}", f->line);
      case HeadFault::BadStatusCode: {
        const std::string_view l = f->line;
        const auto sp = l.find(' ');
        const std::string_view status = sp == std::string_view::npos ? std::string_view() : trim(l.substr(sp + 1));
        // For "HTTP/1.1 2x OK" the message quotes "2x ". A line without a blank gives an empty
        // quote.
        return Failf("malformed HTTP status code {:?}", status.substr(0, 3));
      }
      case HeadFault::BadField: return Failf("http: malformed header line {:?}", f->line);
    }
  }
  const auto& h = reader.Head();
  const std::string_view l = h.StatusLine;
  ResponseHead resp;
  // "HTTP/1.1 404 Not Found" leaves "404 Not Found".
  resp.Status = std::string(trim(l.substr(l.find(' ') + 1)));
  resp.StatusCode = h.StatusCode;
  if (resp.StatusCode < 100) return Failf("malformed HTTP status code {:?}", std::string_view(resp.Status).substr(0, 3));
  for (const auto& [k, v] : h.Headers) resp.Headers[CanonicalHeaderKey(k)].push_back(v);
  return resp;
}

}  // namespace

Task<Result<RequestHead>> ReadRequestHead(common::net::BufferedConn& r) {
  size_t budget = kMaxHeadBytes;
  auto line = co_await readLine(r, budget);
  if (!line) co_return std::unexpected(line.error());
  std::string_view l = *line;
  const auto a = l.find(' ');
  const auto b = a == std::string_view::npos ? a : l.find(' ', a + 1);
  // In "GET /a HTTP/1.1" the blanks are at 3 and 6, and the rest must start with the version. A
  // blank inside the target fails here, because the rest then starts with a piece of the target.
  if (b == std::string_view::npos || !l.substr(b + 1).starts_with("HTTP/1.")) {
    co_return std::unexpected(Error::New(fmt::format("malformed HTTP request {:?}", *line)));
  }
  RequestHead req;
  req.Method = std::string(l.substr(0, a));
  req.Target = std::string(l.substr(a + 1, b - a - 1));
  auto h = co_await readHeaders(r, budget);
  if (!h) co_return std::unexpected(h.error());
  req.Headers = std::move(*h);
  // Left empty when the header is absent, which is not an error here.
  req.Host = HeaderGet(req.Headers, "Host");
  co_return req;
}

Task<Result<ResponseHead>> ReadResponseHead(common::net::BufferedConn& r) {
  component::http::ResponseHeadReader reader(kMaxHeadBytes);
  // Without its read-ahead (handed out already) the connection cannot take bytes back.
  Result<void> read;
  if (r.Reader()) {
    read = co_await reader.Read(*r.Reader());
  } else {
    read = co_await reader.ReadExact(r);
  }
  co_return toHead(std::move(read), reader);
}

Task<Result<ResponseHead>> ReadResponseHead(common::net::BufReader& r) {
  component::http::ResponseHeadReader reader(kMaxHeadBytes);
  auto read = co_await reader.Read(r);
  co_return toHead(std::move(read), reader);
}

}  // namespace lunvo::transport::httpobfs
