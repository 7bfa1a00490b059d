#pragma once
// Tunnel: what every inbound hands its traffic to. The dispatcher implements it; listeners and
// protocol servers call it and know nothing about rules or outbounds.

#include "common/base/netconn.h"
#include "constant/metadata.h"
#include "constant/nat.h"
#include "constant/udp_packet.h"

namespace lunvo::constant {

class Tunnel {
public:
  virtual ~Tunnel() = default;
  // Takes over an accepted TCP connection.
  virtual void HandleTCPConn(NetConnPtr&& conn, MetadataPtr metadata) = 0;
  // Takes over one received UDP packet.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  // The UDP sessions.
  virtual constant::NatTable& NatTable() = 0;
};

}  // namespace lunvo::constant
