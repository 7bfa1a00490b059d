#pragma once
// The layers the VMess, VLESS and Trojan outbounds put between the connection to their server
// and their own protocol, set up in one place: TLS when asked (unless the transport runs its
// own), then the transport their "network" names, looked up in the transport registry.

#include <any>
#include <optional>
#include <string>

#include "common/base/netconn.h"
#include "transport/registry/registry.h"
#include "transport/tls/tls.h"

namespace lunvo::adapter::outbound {

struct V2rayLayers {
  // The "network" key: "ws", "h2", "http", "grpc", ...
  std::string Network{};
  // The TLS layer beneath the transport (absent: none). A transport that brings its own TLS
  // ("ws") takes its settings from its record instead.
  std::optional<transport::tls::TLSConfig> TLS{};
  // The transport's settings record; empty when the adapter puts no transport of that name
  // (a gRPC carrier is a tunnel stream already, Trojan has no "h2" or "http").
  std::any Options{};
};

// Makes the client transports of the family known to the registry ("tls", "ws",
// "httpupgrade", "h2", "http", and the pooled "grpc" and "xhttp"); the first call registers,
// later ones do nothing.
void RegisterV2rayTransports();

// The pooled transport the adapter's network names, made once with the adapter from its
// settings record (the family registered first); its errors are the registry's and the maker's.
Result<transport::PooledTransportPtr> MakePooledV2rayTransport(std::string_view network, const std::any& options);

// conn with the layers over it. A network that has no settings record or that nobody
// registered leaves the (TLS) stream as it is. Errors of the layers are returned unchanged.
Task<Result<NetConnPtr>> StreamV2rayLayers(Context ctx, NetConnPtr conn, V2rayLayers layers);

}  // namespace lunvo::adapter::outbound
