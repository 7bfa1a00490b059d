#pragma once
// REALITY for a TCP inbound: Build turns the inbound's "reality-config" entry into the server
// settings (dest reached through the dispatcher), NewListener wraps a listener so that Accept
// gives only connections that passed the REALITY handshake; every other connection is relayed
// to dest by the handshake itself and never reaches the inbound.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/netconn.h"
#include "component/tlsserver/reality.h"
#include "constant/tunnel.h"
#include "listener/reality/config.h"

namespace lunvo::listener::reality {

class Builder : public std::enable_shared_from_this<Builder> {
public:
  explicit Builder(component::tlsserver::RealityServerConfig cfg) : cfg_(std::move(cfg)) {}
  const component::tlsserver::RealityServerConfig& ServerConfig() const { return cfg_; }
  // Accept of the result gives only authenticated connections; closing it stops the handshakes
  // in progress and closes listener.
  NetListenerPtr NewListener(NetListenerPtr listener) const;

private:
  component::tlsserver::RealityServerConfig cfg_;
};

}  // namespace lunvo::listener::reality
