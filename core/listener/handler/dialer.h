#pragma once
// The dialer a protocol server uses for connections of its own (a handshake server it must
// reach): each TCP connection enters the dispatcher as an engine-internal connection, routed
// by the rules or through the named proxy.

#include <memory>
#include <string>
#include <string_view>

#include "common/base/netconn.h"
#include "constant/tunnel.h"

namespace lunvo::listener::handler {

class Dialer {
public:
  Dialer(std::shared_ptr<constant::Tunnel> tunnel, std::string proxy) : t_(std::move(tunnel)), proxy_(std::move(proxy)) {}
  // "tcp", "tcp4" and "tcp6" only; any other network fails with "unsupported network <name>".
  Result<NetConnPtr> DialContext(std::string_view network, std::string_view address) const;
  // Always fails with "unsupported ListenPacket".
  Result<NetPacketConnPtr> ListenPacket() const;

private:
  std::shared_ptr<constant::Tunnel> t_;
  std::string proxy_;
};

}  // namespace lunvo::listener::handler
