#include "listener/tproxy/tproxy.h"

namespace lunvo::listener::tproxy {

const Error& ErrNotSupported() {
  static const Error e = Error::New("not supported on current platform");
  return e;
}

Result<std::shared_ptr<Listener>> New(const std::string& addr, constant::Tunnel&, kit::Additions) {
  auto ln = kit::TcpListener::Listen(DefaultRuntime().executor(), addr);
  if (!ln) return Fail(ln.error());
  (void)(*ln)->Close();
  return Fail(ErrNotSupported());
}

Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, constant::Tunnel&, kit::Additions) {
  auto pc = kit::ListenUDP(DefaultRuntime().executor(), addr);
  if (!pc) return Fail(pc.error());
  (void)(*pc)->Close();
  return Fail(ErrNotSupported());
}

}  // namespace lunvo::listener::tproxy
