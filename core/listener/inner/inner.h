#pragma once
// Engine-internal TCP connections: the engine's own HTTP client (and some protocol servers'
// fallbacks) get a connection that passes through the dispatcher like user traffic, marked with
// the inbound type Inner so it is admitted while the dispatcher status is inner.

#include <memory>
#include <string_view>

#include "common/base/netconn.h"
#include "constant/tunnel.h"

namespace lunvo::listener::inner {

// The dispatcher the engine's HTTP client uses; set by every configuration apply, empty before.
void SetTunnel(std::shared_ptr<constant::Tunnel> tunnel);
std::shared_ptr<constant::Tunnel> GetTunnel();

// One end of an in-memory pair whose other end the dispatcher takes over, with the destination
// "host:port" and, when proxy is not empty, that proxy as the special proxy. Fails with "tunnel
// uninitialized" without a dispatcher, or with the address's error.
Result<NetConnPtr> HandleTcp(const std::shared_ptr<constant::Tunnel>& tunnel, std::string_view address,
                             std::string_view proxy);

}  // namespace lunvo::listener::inner
