#pragma once
// HTTP/1.1 message heads as the HTTP-dressed transports write and read them: a request line or
// status line and a header block, bounded in size since they come from the network.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"
#include "common/net/buffered_conn.h"

namespace lunvo::transport::httpobfs {

// Header names in canonical form ("sec-websocket-key" -> "Sec-Websocket-Key") to their values.
using Header = std::map<std::string, std::vector<std::string>>;

std::string CanonicalHeaderKey(std::string_view name);
// The first value of name (compared without regard to case), "" when absent.
std::string HeaderGet(const Header& h, std::string_view name);

// The user agent a request carries when its headers name none.
inline constexpr std::string_view kDefaultUserAgent = "Go-http-client/1.1";

struct RequestHead {
  std::string Method = "GET";
  std::string Target;  // request-target: path and query
  std::string Host;
  Header Headers;
  // The head in HTTP/1.1 form (Host first, then the headers in name order), ending in CRLF CRLF.
  std::string Encode() const;
};

struct ResponseHead {
  int StatusCode = 0;
  std::string Status;  // "101 Switching Protocols"
  Header Headers;
  std::string Encode() const;
};

// The largest head accepted from a peer.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// Read a head from r (through the engine's one response-head reader: exactly the head's bytes
// are taken, what follows stays in r); a head that does not end within kMaxHeadBytes, a
// malformed line or the end of the stream fails.
Task<Result<ResponseHead>> ReadResponseHead(common::net::BufferedConn& r);
Task<Result<ResponseHead>> ReadResponseHead(common::net::BufReader& r);
Task<Result<RequestHead>> ReadRequestHead(common::net::BufferedConn& r);

}  // namespace lunvo::transport::httpobfs
