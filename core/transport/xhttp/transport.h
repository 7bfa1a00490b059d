#pragma once
// The HTTP round trippers of the XHTTP client, chosen by the ALPN list: HTTP/1.1 (a connection
// per request under way, kept for the next requests while idle), HTTP/2 (one connection, every request a stream, spoken at once over what the
// TLS dial returns), or HTTP/3 (one QUIC connection, every request a stream).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/base/netconn.h"
#include "transport/quic/quic.h"
#include "transport/xhttp/http.h"

namespace lunvo::transport::xhttp {

using DialRawFunc = std::function<Task<Result<NetConnPtr>>(Context ctx)>;
// Wraps conn in TLS (or returns it unchanged); forH2 asks for the ALPN "h2".
using WrapTLSFunc = std::function<Task<Result<NetConnPtr>>(Context ctx, NetConnPtr conn, bool forH2)>;
// Opens the QUIC connection of HTTP/3 with the given settings; the dialler chooses the address
// and the TLS settings. Its errors are what an HTTP/3 request fails with.
using DialQUICFunc = std::function<Task<Result<quic::ConnectionPtr>>(Context ctx, quic::Config cfg)>;

// keepAlive: HTTP/2's idle time before a ping checks the connection (0: 45 s; negative: none);
// HTTP/3's QUIC keep-alive period (0: 10 s; negative: none).
RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC,
                             std::vector<std::string> alpn, std::chrono::seconds keepAlive);

// HTTP/1.1 keeps at most this many idle connections per transport (every request of one goes
// to one host), each for at most kIdleConnTimeout.
inline constexpr size_t kMaxIdleConns = 2;
inline constexpr std::chrono::seconds kIdleConnTimeout{300};

// The HTTP/1.1 round tripper NewTransport makes for the ALPN "http/1.1", with the time an idle
// connection is kept.
RoundTripperPtr NewHTTP1Transport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS,
                                  std::chrono::steady_clock::duration idleTimeout = kIdleConnTimeout);

// The QUIC settings of an HTTP/3 connection: the server may open no request streams of its
// own, the connection lives through 300 s without traffic, and a PING goes out after keepAlive
// of quiet (as NewTransport reads it).
quic::Config H3QUICConfig(std::chrono::seconds keepAlive);

}  // namespace lunvo::transport::xhttp
