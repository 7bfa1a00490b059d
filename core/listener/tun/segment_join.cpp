#include "listener/tun/segment_join.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "listener/tun/packet.h"

namespace lunvo::listener::tun {

namespace {

constexpr uint8_t kAck = 0x10, kPsh = 0x08;
constexpr uint8_t kGsoTcpV4 = 1, kGsoTcpV6 = 4;  // virtio-net segmentation types

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A data segment that may take part in a join.
struct Segment {
  size_t ipLen = 0, tcpLen = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

// Only plain headers join: IPv4 without options and not a fragment, IPv6 without extension
// headers, a TCP segment carrying data with no flag but ACK and PSH.
std::optional<Segment> dataSegment(std::span<const uint8_t> p) {
  Segment s;
  if (p.empty()) return std::nullopt;
  if (p[0] >> 4 == 4) {
    if (p.size() < 20 || (p[0] & 0x0f) != 5 || p[9] != kProtoTCP || be16(&p[2]) != p.size() ||
        (be16(&p[6]) & 0x3fff) != 0) {
      return std::nullopt;
    }
    s.ipLen = 20;
  } else if (p[0] >> 4 == 6) {
    if (p.size() < 40 || p[6] != kProtoTCP || size_t(be16(&p[4])) + 40 != p.size()) return std::nullopt;
    s.ipLen = 40;
  } else {
    return std::nullopt;
  }
  if (p.size() < s.ipLen + 20) return std::nullopt;
  const uint8_t* t = &p[s.ipLen];
  s.tcpLen = size_t(t[12] >> 4) * 4;
  if (s.tcpLen < 20 || s.ipLen + s.tcpLen > p.size()) return std::nullopt;
  s.payload = p.size() - s.ipLen - s.tcpLen;
  s.flags = t[13];
  s.seq = be32(&t[4]);
  if (s.payload == 0 || (s.flags != kAck && s.flags != (kAck | kPsh))) return std::nullopt;
  return s;
}

// Whether two headers of the given lengths belong to one stream of segments: everything equal
// but the lengths, identification and checksums, the sequence number and the PSH flag.
bool sameStream(const uint8_t* a, const uint8_t* b, size_t ipLen, size_t tcpLen) {
  auto eq = [&](size_t from, size_t to) { return std::memcmp(a + from, b + from, to - from) == 0; };
  if (ipLen == 20) {
    if (!eq(0, 2) || !eq(6, 10) || !eq(12, 20)) return false;
  } else if (!eq(0, 4) || !eq(6, 40)) {
    return false;
  }
  const size_t t = ipLen;
  return eq(t, t + 4) && eq(t + 8, t + 13) && eq(t + 14, t + 16) && eq(t + 18, t + tcpLen);
}

}  // namespace

SegmentJoiner::SegmentJoiner(WriteFrame write, size_t maxPacket)
    : write_(std::move(write)), maxPacket_(std::min(maxPacket, kMaxPacket)) {}

void SegmentJoiner::Add(std::span<const uint8_t> packet) {
  auto s = dataSegment(packet);
  if (!s) {
    Flush();
    write_(VnetHdr{}, packet);
    return;
  }
  if (segments_ > 0) {
    const uint8_t* held = packet_.data();
    const bool joins = !closed_ && s->ipLen == ipLen_ && s->tcpLen == tcpLen_ && s->seq == nextSeq_ &&
                       s->payload <= mss_ && packet_.size() + s->payload <= maxPacket_ &&
                       sameStream(held, packet.data(), ipLen_, tcpLen_);
    if (joins) {
      packet_.insert(packet_.end(), packet.begin() + ptrdiff_t(ipLen_ + tcpLen_), packet.end());
      packet_[ipLen_ + 13] = s->flags;  // the last segment's PSH stays
      nextSeq_ += uint32_t(s->payload);
      ++segments_;
      closed_ = s->payload < mss_ || (s->flags & kPsh) != 0;
      return;
    }
    Flush();
  }
  if (packet.size() > maxPacket_) {
    write_(VnetHdr{}, packet);
    return;
  }
  packet_.assign(packet.begin(), packet.end());
  segments_ = 1;
  ipLen_ = s->ipLen;
  tcpLen_ = s->tcpLen;
  mss_ = s->payload;
  nextSeq_ = s->seq + uint32_t(s->payload);
  closed_ = (s->flags & kPsh) != 0;
}

void SegmentJoiner::Flush() {
  if (segments_ == 0) return;
  VnetHdr h;  // a single segment goes as it came
  if (segments_ > 1) {
    uint8_t* p = packet_.data();
    const size_t size = packet_.size();
    std::span<const uint8_t> src, dst;
    if (ipLen_ == 20) {
      put16(&p[2], static_cast<uint16_t>(size));
      put16(&p[10], 0);
      put16(&p[10], ChecksumFinish(ChecksumAdd(0, {p, 20})));
      src = {&p[12], 4};
      dst = {&p[16], 4};
    } else {
      put16(&p[4], static_cast<uint16_t>(size - 40));
      src = {&p[8], 16};
      dst = {&p[24], 16};
    }
    // A partial checksum: the pseudo-header's sum, which the kernel completes over the segment
    // (or over each piece it cuts).
    const size_t tcpTotal = size - ipLen_;
    uint32_t sum = ChecksumAdd(ChecksumAdd(0, src), dst) + kProtoTCP + uint32_t(tcpTotal);
    put16(&p[ipLen_ + 16], static_cast<uint16_t>(~ChecksumFinish(sum)));
    h.flags = kVnetNeedsCsum;
    h.gsoType = ipLen_ == 20 ? kGsoTcpV4 : kGsoTcpV6;
    h.hdrLen = static_cast<uint16_t>(ipLen_ + tcpLen_);
    h.gsoSize = static_cast<uint16_t>(mss_);
    h.csumStart = static_cast<uint16_t>(ipLen_);
    h.csumOffset = 16;
  }
  write_(h, packet_);
  segments_ = 0;
  packet_.clear();
}

}  // namespace lunvo::listener::tun
