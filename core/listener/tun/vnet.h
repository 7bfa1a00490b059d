#pragma once
// The virtio-net header that leads every packet on the adapter when offload is on (the layout
// of the kernel's struct virtio_net_hdr, whose header cannot be included from C++). Fields are
// in host byte order, as the adapter uses them without TUNSETVNETLE.

#include <cstdint>
#include <span>

namespace lunvo::listener::tun {

struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};
static_assert(sizeof(VnetHdr) == 10);

// The transport checksum holds only the pseudo-header sum; the receiver completes it.
inline constexpr uint8_t kVnetNeedsCsum = 1;

// A packet read from the adapter behind hdr, made whole for a stack that takes only checksummed
// packets: a TCP segment of up to 64 KiB the kernel left unsegmented stays one packet, and a
// partial TCP checksum (and, for such a segment, the IPv4 header's) is written in full. Other
// packets are left as they are. False for what cannot be made whole: a segmentation other than
// TCP's, or one that does not match the packet. When given, written tells whether this call
// wrote the packet's checksums (IPv4 header and TCP) itself: only then are they known good
// without a check; a packet the kernel sent with its checksums in place is as it came.
bool CompleteOffloaded(const VnetHdr& hdr, std::span<uint8_t> packet, bool* written = nullptr);

}  // namespace lunvo::listener::tun
