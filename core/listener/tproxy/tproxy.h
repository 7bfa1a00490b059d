#pragma once
// The transparent-proxy inbounds. Transparent sockets are not made on this platform: both
// constructors open their socket, fail to set it up with "not supported on current platform",
// and close it again, so nothing stays bound.

#include <memory>
#include <string>

#include "constant/tunnel.h"
#include "adapter/inbound/inbound.h"
#include "adapter/inbound/listen.h"
#include "listener/kit/kit.h"

namespace lunvo::listener::tproxy {

class Listener {
public:
  std::string Address() const { return ""; }
  std::string RawAddress() const { return addr_; }
  Result<void> Close() { return {}; }

private:
  std::string addr_;
};

class UDPListener {
public:
  std::string Address() const { return ""; }
  std::string RawAddress() const { return addr_; }
  Result<void> Close() { return {}; }

private:
  std::string addr_;
};

const Error& ErrNotSupported();  // "not supported on current platform"

Result<std::shared_ptr<Listener>> New(const std::string& addr, constant::Tunnel& tunnel, adapter::inbound::Additions additions = {});
Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, constant::Tunnel& tunnel,
                                            adapter::inbound::Additions additions = {});

}  // namespace lunvo::listener::tproxy
