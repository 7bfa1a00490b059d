#pragma once
// The HTTP messages the XHTTP client and server exchange, independent of the HTTP version that
// carries them: header sets, a client request with a fixed or a streamed body, a response with
// a streamed body, the round tripper that performs one request, and the server's view of one
// request with its response writer.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::transport::xhttp {

// Names (canonical unless a caller stores another spelling on purpose) to their values.
using Header = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type": the first letter and each letter after "-" upper case.
std::string CanonicalKey(std::string_view name);
// Replaces every value of name (put in canonical form) by value.
void HeaderSet(Header& h, std::string_view name, std::string value);
// The first value of name (canonical form), "" when absent.
std::string HeaderGet(const Header& h, std::string_view name);
bool HeaderHas(const Header& h, std::string_view name);
void HeaderDel(Header& h, std::string_view name);

// A URL query: values per key in arrival order; encoded with keys sorted and values escaped.
using Query = std::map<std::string, std::vector<std::string>>;
Query ParseQuery(std::string_view raw);
std::string EncodeQuery(const Query& q);
std::string QueryFirst(const Query& q, std::string_view key);

// The cookies of a Cookie header set, in order.
std::vector<std::pair<std::string, std::string>> ParseCookies(const Header& h);
// The value of the first cookie named name; nullopt when none.
std::optional<std::string> CookieValue(const Header& h, std::string_view name);

// A body as it streams in; errors::EOF_() at its end. Close may be called from any thread.
class Body {
public:
  virtual ~Body() = default;
  virtual Task<Result<size_t>> Read(std::span<std::byte> b) = 0;
  virtual void Close() = 0;
};
using BodyPtr = std::unique_ptr<Body>;

// Reads b to its end, discarding (at most max bytes are read).
Task<Result<void>> DrainBody(Body& b, size_t max = SIZE_MAX);

struct Request {
  std::string Method = "GET";
  std::string Scheme = "https";
  std::string URLHost;  // host[:port] of the URL
  std::string Path = "/";
  std::string RawQuery;
  std::string Host;  // the Host the request carries; URLHost when empty
  Header Headers;
  // A fixed body (ContentLength is its size), or a stream read to its end (length unknown).
  std::optional<std::string> Body;
  std::shared_ptr<NetConn> BodyStream;
  // Called with the connection's addresses once the request has a connection.
  std::function<void(const Addr& local, const Addr& remote)> GotConn;

  bool HasBody() const { return (Body && !Body->empty()) || BodyStream != nullptr; }
  std::string URLString() const;
  std::string RequestURI() const { return RawQuery.empty() ? Path : Path + "?" + RawQuery; }
  std::string HostOrURLHost() const { return Host.empty() ? URLHost : Host; }
  // Appends "name=value" to the Cookie header.
  void AddCookie(std::string_view name, std::string_view value);
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  Header Headers;
  BodyPtr Body;
};

// Performs one request. The request's context ends it (a streamed response body then fails).
class RoundTripper {
public:
  virtual ~RoundTripper() = default;
  virtual Task<Result<Response>> RoundTrip(Context ctx, Request req) = 0;
  // Releases what the round tripper holds (its connections); later requests may open new ones.
  virtual void Close() = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// The standard reason phrase ("Not Found"); "" for codes without one.
std::string_view StatusText(int code);

// One request seen by a server handler, with its response.
class ServerExchange {
public:
  virtual ~ServerExchange() = default;
  std::string Method, Path, RawQuery, Host, Proto;
  Header Headers;  // canonical names
  int64_t ContentLength = -1;  // -1: not declared
  Addr Local, Remote;
  Header ResponseHeaders;

  // The request body; errors::EOF_() at its end.
  virtual Task<Result<size_t>> ReadBody(std::span<std::byte> b) = 0;
  virtual void CloseBody() = 0;
  // Sends the status and ResponseHeaders (once; later calls do nothing). With a fixed body the
  // caller sets Content-Length first; without, the body streams until the handler returns.
  virtual Task<Result<void>> WriteHeader(int code) = 0;
  // Sends body bytes at once (WriteHeader(200) first when not yet sent).
  virtual Task<Result<void>> Write(std::span<const std::byte> b) = 0;
  // Ends when the client has gone or the connection broke.
  virtual Context Ctx() const = 0;
  // Breaks off the exchange: pending body reads and writes fail promptly.
  virtual void Abort() = 0;
  // The request belongs to a client the inbound accepted: the connection it came on is no
  // longer held to its handshake deadline (HTTP/2; an HTTP/1.1 connection carries one request).
  virtual void Authenticated() {}
};
using Handler = std::function<Task<void>(ServerExchange& ex)>;

// The HTTP stack's error reply: plain text, message and a line end.
Task<void> HttpError(ServerExchange& ex, std::string_view message, int code);

}  // namespace lunvo::transport::xhttp
