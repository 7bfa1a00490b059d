/*
 * A thin front for inner::HandleTcp: the network name is checked but not passed on, so "tcp4" and
 * "tcp6" do not restrict the address family here.
 */
#include "listener/handler/dialer.h"

#include "listener/inner/inner.h"

namespace lunvo::listener::handler {

Result<NetConnPtr> Dialer::DialContext(std::string_view network, std::string_view address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return Failf("unsupported network {}", network);
  return inner::HandleTcp(t_, address, proxy_);
}

Result<NetPacketConnPtr> Dialer::ListenPacket() const { return Fail("unsupported ListenPacket"); }

}  // namespace lunvo::listener::handler
