#pragma once
// The link to an OpenVPN server as whole packets: over TCP each packet behind its 2-byte length
// (StreamPacketIO), over UDP one datagram per packet, only the server's datagrams taken.

#include <memory>
#include <span>

#include "common/base/netconn.h"
#include "transport/openvpn/config.h"

namespace lunvo::transport::openvpn {

class PacketLink {
public:
  virtual ~PacketLink() = default;
  // One packet; honours the awaiter's cancellation; fails once the link is closed.
  virtual Task<Result<Bytes>> ReadPacket() = 0;
  virtual Task<Result<void>> WritePacket(std::span<const uint8_t> packet) = 0;
  // Idempotent, from any thread; pending reads and writes end with an error.
  virtual void Close() = 0;
  virtual asio::any_io_executor Executor() const = 0;
};

std::unique_ptr<PacketLink> NewStreamLink(NetConnPtr conn);
// server: the only address whose datagrams are taken, and where every packet goes.
std::unique_ptr<PacketLink> NewDatagramLink(NetPacketConnPtr conn, Addr server);

}  // namespace lunvo::transport::openvpn
