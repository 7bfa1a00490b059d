#pragma once
// The simple-obfs HTTP disguise: the client's first write rides as the body of a WebSocket
// upgrade request, the server's first write follows a "101 Switching Protocols" head; then the
// bytes flow unframed. Nothing here is secret: the stream inside is already encrypted.

#include <string>

#include "common/base/netconn.h"

namespace lunvo::transport::simpleobfs {

// host is the disguise host; port the proxy server's port as written in its address ("80"
// leaves it out of the Host line).
NetConnPtr NewHTTPObfs(NetConnPtr&& conn, std::string host, std::string port);

// The server side. The first request (head and body) is read within kMaxRequest bytes, its head
// through the shared request-head reader (within its bounds): a larger one, a malformed head, a
// method other than GET or a Connection other than "Upgrade" ends the stream.
inline constexpr size_t kMaxRequest = 64 * 1024;
NetConnPtr NewHTTPObfsServer(NetConnPtr&& conn);

}  // namespace lunvo::transport::simpleobfs
