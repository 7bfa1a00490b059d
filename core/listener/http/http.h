#pragma once
// The HTTP proxy listener: CONNECT tunnels, plain requests in absolute form forwarded by a
// per-connection client whose upstream connections are in-memory pipes into the dispatcher, and
// upgrade requests (WebSocket and the like) relayed once the upstream answers 101.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "constant/tunnel.h"
#include "listener/front/front.h"
#include "listener/http/message.h"

namespace lunvo::listener::http {

using front::AdditionsPtr;
using Listener = front::Listener;

// The listener (default inbound name "DEFAULT-HTTP").
Result<std::shared_ptr<Listener>> NewWithConfig(const config::AuthServer& cfg, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions = {});

// How long an upstream connection may sit idle in a client connection's pool before it is closed.
inline constexpr auto kIdleUpstreamTimeout = std::chrono::seconds(90);

// Serves one client connection (possibly a BufferedConn with read-ahead bytes) until it ends or
// is handed over. Each request head is read under the connection's deadline: the front's
// handshake deadline for the first, a fresh kit::HandshakeDeadline() for each next one on a
// kept-alive connection; it is cleared once a head has been read.
Task<void> HandleConn(NetConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store, AdditionsPtr additions);

// ---- pieces, exposed for tests ----

// Changes the idle time-out of pooled upstream connections (tests shorten it).
void SetIdleUpstreamTimeoutForTest(std::chrono::steady_clock::duration d);
// The entries (upstream addresses) in the upstream pools of all open client connections.
size_t UpstreamPoolEntriesForTest();

// "Proxy-Connection" asks for keep-alive.
bool keepAliveWish(const Request& req);
// Marks resp for closing or keep-alive as the client asked, and sets the keep-alive headers on
// a response that stays open.
void applyClosingDecision(Response& resp, bool keepAlive);
void removeProxyHeaders(Header& h);
void removeHopByHopHeaders(Header& h);
void removeExtraHTTPHostPort(Request& req);
bool isUpgradeRequest(const Request& req);
// The credential after "Basic " (any case), "" when missing or shorter than 6 characters.
std::string parseBasicProxyAuthorization(const Request& req);
struct Login {
  std::string user, pass;
};
Result<Login> decodeBasicProxyAuthorization(std::string_view credential);

}  // namespace lunvo::listener::http
