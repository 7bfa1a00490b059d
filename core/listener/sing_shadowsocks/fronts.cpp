#include "listener/sing_shadowsocks/fronts.h"

namespace lunvo::listener::sing_shadowsocks {

Result<shadowsocks::StreamFront> ShadowTLSFront(const config::ShadowTLS&, constant::Tunnel&) {
  return Fail("shadow-tls inbound front is not available in this build");
}

Result<shadowsocks::PacketFront> KcptunFront(const config::KcpTun&) {
  return Fail("kcp-tun inbound front is not available in this build");
}

}  // namespace lunvo::listener::sing_shadowsocks
