#pragma once
// The IP tunnel as the MASQUE outbound drives it: one task reads packets, one writes them.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/async.h"
#include "common/base/error.h"

namespace lunvo::transport::masque {

class IpConn {
public:
  virtual ~IpConn() = default;
  // The next IP packet from the tunnel. After Close: errors::NetClosed().
  virtual Task<Result<std::vector<uint8_t>>> ReadPacket() = 0;
  // Sends one IP packet (its hop limit is lowered on the way). Gives back a packet for the
  // sender (an ICMP error about a packet the tunnel cannot carry), usually none; a packet that
  // cannot be forwarded is no error of the tunnel. After Close: errors::NetClosed().
  virtual Task<Result<std::vector<uint8_t>>> WritePacket(std::vector<uint8_t> packet) = 0;
  // Any thread; idempotent.
  virtual Result<void> Close() = 0;
};
using IpConnPtr = std::unique_ptr<IpConn>;

}  // namespace lunvo::transport::masque
