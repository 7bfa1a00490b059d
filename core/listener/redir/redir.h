#pragma once
// The redirect inbound. The original destination of a diverted connection is not read on this
// platform, so the listener binds its port and closes every connection it accepts: nothing is
// read or written and nothing reaches the dispatcher.

#include <memory>
#include <string>

#include "constant/tunnel.h"
#include "adapter/inbound/inbound.h"
#include "adapter/inbound/listen.h"
#include "listener/kit/kit.h"

namespace lunvo::listener::redir {

class Listener {
public:
  ~Listener();
  std::string Address() const;
  std::string RawAddress() const { return addr_; }
  Result<void> Close();

private:
  friend Result<std::shared_ptr<Listener>> New(const std::string&, constant::Tunnel&, adapter::inbound::Additions);
  std::shared_ptr<NetListener> listener_;
  std::string addr_;
};

// Default inbound name "DEFAULT-REDIR" without additions.
Result<std::shared_ptr<Listener>> New(const std::string& addr, constant::Tunnel& tunnel, adapter::inbound::Additions additions = {});

}  // namespace lunvo::listener::redir
