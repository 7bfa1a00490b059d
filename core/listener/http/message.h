#pragma once
// HTTP/1.x message heads as the proxy listener reads and writes them. Everything a client sends
// is bounded: a head (request or status line and header lines) of at most kMaxHeadBytes bytes
// and kMaxHeaderLines header lines, a chunk-size line of at most kMaxLineBytes; longer input is
// a read error, which ends the connection without a response.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/async.h"
#include "common/base/error.h"
#include "common/net/buffered_conn.h"

namespace lunvo::listener::http {

inline constexpr size_t kMaxHeadBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderLines = 256;
inline constexpr size_t kMaxLineBytes = 8 * 1024;

// Header fields in arrival order; names compare without regard to case.
class Header {
public:
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Del(std::string_view name);
  // Replaces every value of name with one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);

// How a body is delimited on the wire.
struct Framing {
  enum Kind { None, Length, Chunked, UntilClose } kind = None;
  uint64_t length = 0;  // of a Length body; with None, what an answer to HEAD announces
  std::string codings;  // of a Chunked body: the transfer codings as sent when more than "chunked"
};

struct URL {
  std::string Scheme;  // "" for origin form
  std::string Host;    // host[:port], "" for origin form
  std::string Path;    // path and query as sent ("/" when empty)
};

struct Request {
  std::string Method;
  std::string RequestURI;
  int ProtoMajor = 1, ProtoMinor = 1;
  URL Url;
  std::string Host;  // the request's host (the Host header, else the URL's host)
  Header Headers;
  Framing Body;
  std::string Proto() const;  // "HTTP/1.1"
};

struct Response {
  int ProtoMajor = 1, ProtoMinor = 1;
  int StatusCode = 0;
  std::string Reason;
  Header Headers;
  Framing Body;
  bool Close = false;
};

// The standard reason phrase of a status code ("" for unknown codes).
std::string_view StatusText(int code);

// Reads one request head. The body stays on the connection.
Task<Result<Request>> ReadRequest(common::net::BufReader& r);
// Reads one response head; `method` is the request's (a HEAD response has no body).
Task<Result<Response>> ReadResponse(common::net::BufReader& r, std::string_view method);

// Parses a request head held in memory (the head reader's core; used by the fuzz target).
Result<Request> ParseRequestHead(std::string_view head);

// The head of req as sent upstream: origin form, HTTP/1.1, with the body framing headers.
std::string WriteRequestHead(const Request& req);
// The head of resp as sent to a client, framing and "Connection: close" included.
std::string WriteResponseHead(const Response& resp);

// Copies one body from r to w (nullptr: discard) as framed; chunked bodies are copied with their
// chunk framing. Gives the number of body bytes; a source error or a write error fails.
Task<Result<uint64_t>> CopyBody(common::net::BufReader& r, NetConn* w, const Framing& framing);

}  // namespace lunvo::listener::http
