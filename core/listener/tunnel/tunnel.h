#pragma once
// Port forwards: every TCP connection accepted on, and every UDP datagram received on, the
// listen address is handed to the dispatcher as traffic for one fixed target, optionally pinned
// to one named proxy.

#include <atomic>
#include <memory>
#include <string>

#include "common/base/socket_conn.h"
#include "constant/tunnel.h"
#include "adapter/inbound/inbound.h"
#include "adapter/inbound/listen.h"
#include "listener/kit/kit.h"

namespace lunvo::listener::tunnel {

class Listener {
public:
  ~Listener();
  std::string Address() const;
  Result<void> Close();

private:
  friend Result<std::shared_ptr<Listener>> New(const std::string&, const std::string&, const std::string&,
                                               constant::Tunnel&, adapter::inbound::Additions);
  std::shared_ptr<NetListener> listener_;
};

class PacketConn {
public:
  ~PacketConn();
  std::string Address() const;
  Result<void> Close();

private:
  friend Result<std::shared_ptr<PacketConn>> NewUDP(const std::string&, const std::string&, const std::string&,
                                                    constant::Tunnel&, adapter::inbound::Additions);
  std::shared_ptr<UdpConn> conn_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// "invalid target address %s" when target is not "host:port" with a valid port (the socket is
// closed again).
Result<std::shared_ptr<Listener>> New(const std::string& addr, const std::string& target, const std::string& proxy,
                                      constant::Tunnel& tunnel, adapter::inbound::Additions additions = {});
Result<std::shared_ptr<PacketConn>> NewUDP(const std::string& addr, const std::string& target,
                                           const std::string& proxy, constant::Tunnel& tunnel,
                                           adapter::inbound::Additions additions = {});

}  // namespace lunvo::listener::tunnel
