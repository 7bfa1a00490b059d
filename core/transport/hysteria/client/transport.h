#pragma once
// The packet connection Hysteria v1 runs QUIC over, chosen by the configured protocol ("udp":
// plain or XPlus-obfuscated UDP, with port hopping over a list of server ports; "wechat-video":
// UDP dressed as a video call), and the QUIC dial over it.

#include <string>

#include "common/base/netconn.h"
#include "component/tls/config.h"
#include "transport/hysteria/hop.h"
#include "transport/hysteria/obfs.h"
#include "transport/quic/quic.h"

namespace lunvo::transport::hysteria {

// "faketcp is not supported on this platform".
const Error& ErrFakeTCPUnsupported();

class ClientTransport {
public:
  // Resolves server ("host:port") through the dialer, builds the packet connection and dials
  // QUIC over it (a full handshake, no 0-RTT) under the dialer's context. The connection owns
  // the packet connection; a failed dial closes it.
  Task<Result<quic::ConnectionPtr>> QUICDial(std::string protocol, std::string server, std::string ports,
                                             component::tls::Config tls, quic::Config cfg,
                                             std::shared_ptr<const Obfuscator> obfs, Duration hopInterval,
                                             std::shared_ptr<PacketDialer> dialer) const;

  // The packet connection for protocol towards the resolved server: "udp" (or empty) with a port
  // list hops, else one socket, obfuscated when obfs is set; "wechat-video" one socket under the
  // video-call header (payload left as it is without obfs). "faketcp" and any other protocol are
  // refused before a socket is opened.
  Task<Result<NetPacketConnPtr>> QuicPacketConn(std::string protocol, AddrPort server, std::string ports,
                                                std::shared_ptr<const Obfuscator> obfs, Duration hopInterval,
                                                std::shared_ptr<PacketDialer> dialer) const;

  // Where the hop task reads the time (tests).
  HopTimers hopTimers;
};

}  // namespace lunvo::transport::hysteria
