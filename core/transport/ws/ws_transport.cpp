/*
 * Registers one WebSocket connection wrapper under two transport names; the upgrade variant
 * differs only in a flag set on its by-value copy of the settings before the shared call.
 */
#include "transport/ws/ws_transport.h"

#include "transport/registry/registry.h"
#include "transport/ws/ws_client.h"

namespace lunvo::transport::ws {

namespace {
Task<Result<NetConnPtr>> wrapWebsocket(Context ctx, NetConnPtr conn, WebsocketConfig cfg) {
  co_return co_await StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(cfg));
}
Task<Result<NetConnPtr>> wrapHttpUpgrade(Context ctx, NetConnPtr conn, WebsocketConfig cfg) {
  cfg.V2rayHttpUpgrade = true;
  co_return co_await StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(cfg));
}
}  // namespace

bool RegisterWebsocketClientTransports() {
  // Both registrations run before the results are combined, so a taken "ws" does not stop
  // "httpupgrade" from being tried.
  const bool ws =
      RegisterClientTransport("ws", {.Wrap = TypedClientWrap<WebsocketConfig>("ws", &wrapWebsocket), .OwnTLS = true});
  const bool upgrade = RegisterClientTransport(
      "httpupgrade", {.Wrap = TypedClientWrap<WebsocketConfig>("httpupgrade", &wrapHttpUpgrade), .OwnTLS = true});
  return ws && upgrade;
}

}  // namespace lunvo::transport::ws
