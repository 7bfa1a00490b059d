#pragma once
// The HTTP round trippers of the XHTTP client, chosen by the ALPN list: HTTP/1.1 (a connection
// per request), HTTP/2 (one connection, every request a stream, spoken at once over what the
// TLS dial returns), or HTTP/3 (not available in this build: every request fails naming it).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/base/netconn.h"
#include "transport/xhttp/http.h"

namespace lunvo::transport::xhttp {

using DialRawFunc = std::function<Task<Result<NetConnPtr>>(Context ctx)>;
// Wraps conn in TLS (or returns it unchanged); forH2 asks for the ALPN "h2".
using WrapTLSFunc = std::function<Task<Result<NetConnPtr>>(Context ctx, NetConnPtr conn, bool forH2)>;
// Opens the QUIC connection of HTTP/3; its errors are what an HTTP/3 request fails with.
using DialQUICFunc = std::function<Task<Result<void>>(Context ctx)>;

// keepAlive: HTTP/2's idle time before a ping checks the connection (0: 45 s; negative: none).
RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC,
                             std::vector<std::string> alpn, std::chrono::seconds keepAlive);

// "xhttp: HTTP/3 (QUIC) is not available in this build"
const Error& ErrHTTP3Unavailable();

}  // namespace lunvo::transport::xhttp
