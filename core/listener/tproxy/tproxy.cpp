/*
 * Opens the requested TCP or UDP socket only to close it and report ErrNotSupported, so an address
 * that cannot be opened gives its own error instead.
 */
#include "listener/tproxy/tproxy.h"

namespace lunvo::listener::tproxy {

const Error& ErrNotSupported() {
  // Allocated on the first call and never deleted, so the reference stays valid even during static
  // destruction.
  static const Error& e = *new Error(Error::New("not supported on current platform"));
  return e;
}

Result<std::shared_ptr<Listener>> New(const std::string& addr, constant::Tunnel&, adapter::inbound::Additions) {
  auto ln = adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp", addr);
  if (!ln) return Fail(ln.error());
  (void)(*ln)->Close();
  return Fail(ErrNotSupported());
}

Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, constant::Tunnel&, adapter::inbound::Additions) {
  auto pc = adapter::inbound::ListenPacket(DefaultRuntime().executor(), Context(), "udp", addr, true);
  if (!pc) return Fail(pc.error());
  (void)(*pc)->Close();
  return Fail(ErrNotSupported());
}

}  // namespace lunvo::listener::tproxy
