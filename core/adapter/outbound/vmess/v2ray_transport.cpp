#include "adapter/outbound/vmess/v2ray_transport.h"

#include <mutex>

#include "transport/registry/registry.h"
#include "transport/gun/pooled.h"
#include "transport/h2/h2_transport.h"
#include "transport/httpobfs/http_obfs_transport.h"
#include "transport/tls/tls_transport.h"
#include "transport/ws/ws_transport.h"
#include "transport/xhttp/client.h"

namespace lunvo::adapter::outbound {

void RegisterV2rayTransports() {
  static std::once_flag once;
  std::call_once(once, [] {
    transport::tls::RegisterTLSClientTransport();
    transport::ws::RegisterWebsocketClientTransports();
    transport::h2::RegisterH2ClientTransport();
    transport::httpobfs::RegisterHTTPObfsClientTransport();
    transport::gun::RegisterGrpcClientTransport();
    transport::xhttp::RegisterXHTTPClientTransport();
  });
}

Result<transport::PooledTransportPtr> MakePooledV2rayTransport(std::string_view network, const std::any& options) {
  RegisterV2rayTransports();
  return transport::MakePooledTransport(network, options);
}

Task<Result<NetConnPtr>> StreamV2rayLayers(Context ctx, NetConnPtr conn, V2rayLayers layers) {
  RegisterV2rayTransports();
  std::optional<transport::ClientTransport> t;
  // Without a settings record the name is not even looked up, as with "grpc".
  if (layers.Options.has_value()) t = transport::FindClientTransport(layers.Network);
  // TLS goes beneath the transport, and is skipped for one that runs its own so the stream is not
  // encrypted twice.
  if (layers.TLS && !(t && t->OwnTLS)) {
    auto tls = transport::FindClientTransport("tls");
    if (!tls) co_return Fail("tls: the TLS transport is not registered");
    auto c = co_await tls->Wrap(ctx, std::move(conn), std::any(std::move(*layers.TLS)));
    if (!c) co_return Fail(c.error());
    conn = std::move(*c);
  }
  if (t) {
    auto c = co_await t->Wrap(ctx, std::move(conn), layers.Options);
    if (!c) co_return Fail(c.error());
    conn = std::move(*c);
  }
  co_return std::move(conn);
}

}  // namespace lunvo::adapter::outbound
