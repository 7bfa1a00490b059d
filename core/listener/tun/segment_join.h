#pragma once
// Joins the TCP segments a user-space stack emits back to back for one flow into one large
// segment behind a virtio-net header (generic segmentation offload), so that the adapter takes
// a burst in one write and the kernel handles it as one packet until it has to cut it: a local
// receiver takes it whole. A stack whose TCP sends full-sized segments one by one otherwise
// spends most of its time in the kernel, one write and one receive per segment.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "listener/tun/vnet.h"

namespace lunvo::listener::tun {

class SegmentJoiner {
public:
  // One packet behind its virtio-net header (all zero for a packet written as it came).
  using WriteFrame = std::function<void(const VnetHdr& hdr, std::span<const uint8_t> packet)>;
  // The largest IP packet a join makes (IPv4's total length field bounds it).
  static constexpr size_t kMaxPacket = 65535;

  explicit SegmentJoiner(WriteFrame write, size_t maxPacket = kMaxPacket);

  // A whole, checksummed IP packet. Data segments (flags ACK, or ACK and PSH) of one flow that
  // follow each other in sequence, with equal headers otherwise and all but the last of one
  // size, are held and joined; anything else is written at once, after what is held, so the
  // order of packets never changes.
  void Add(std::span<const uint8_t> packet);
  // Writes what is held.
  void Flush();
  bool Empty() const { return segments_ == 0; }

private:
  WriteFrame write_;
  size_t maxPacket_;
  std::vector<uint8_t> packet_;  // the segments joined so far, as one packet
  size_t segments_ = 0;
  size_t ipLen_ = 0, tcpLen_ = 0;  // header lengths of the held packet
  size_t mss_ = 0;                 // payload of the first segment: every segment but the last
  uint32_t nextSeq_ = 0;
  bool closed_ = false;  // the last segment was short or pushed: nothing more joins
};

}  // namespace lunvo::listener::tun
