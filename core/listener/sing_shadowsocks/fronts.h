#pragma once
// The fronts the Shadowsocks server can put before its service: the ShadowTLS server (the
// client's stream hides inside a TLS session it appears to hold with a real site) and the
// kcptun server (streams of multiplexer sessions over KCP on the UDP socket).

#include "constant/tunnel.h"
#include "listener/config/servers.h"
#include "listener/shadowsocks/server.h"

namespace lunvo::listener::sing_shadowsocks {

// The handshake targets are reached through the dispatcher (with the handshake's "proxy").
Result<shadowsocks::StreamFront> ShadowTLSFront(const config::ShadowTLS& settings, constant::Tunnel& tunnel);

// The kcptun server from the record's kcptun settings (zero values take the transport's defaults).
Result<shadowsocks::PacketFront> KcptunFront(const config::KcpTun& settings);

}  // namespace lunvo::listener::sing_shadowsocks
