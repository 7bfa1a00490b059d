#pragma once
// PacketAdapter: a received UDP packet with its Metadata and the key the dispatcher files its
// NAT session under (the client's address and port as text).

#include <memory>
#include <string>

#include "constant/metadata.h"
#include "constant/udp_packet.h"

namespace lunvo::constant {

class PacketAdapter : public UDPPacket {
public:
  virtual MetadataPtr Metadata() const = 0;
  virtual const std::string& Key() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Wraps packet with metadata; the key is the text of packet->LocalAddr(). Data, Drop,
// LocalAddr and WriteBack go to the packet unchanged.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

}  // namespace lunvo::constant
