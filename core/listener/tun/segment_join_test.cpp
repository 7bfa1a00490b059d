#include "listener/tun/segment_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/netip.h"
#include "listener/tun/packet.h"

namespace lunvo::listener::tun {
namespace {

// A segment can join only with ACK alone (0x10) or ACK and PSH (0x18); FIN and SYN are here to
// prevent a join.
constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
void set16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void set32(uint8_t* p, uint32_t v) {
  set16(p, static_cast<uint16_t>(v >> 16));
  set16(p + 2, static_cast<uint16_t>(v));
}

// The fields of one TCP segment as a stack would send it.
struct Seg {
  // With the default length, consecutive segments start at 1000, 2460, 3920 and 5380, the numbers
  // the cases below use.
  uint32_t seq = 1000;
  size_t len = 1460;
  uint8_t flags = kAck;
  uint16_t srcPort = 8080;
  uint32_t ack = 77;
  uint16_t window = 4096;
  bool v6 = false;
  // Must be a multiple of 4, since the IPv4 header length is stored in 32-bit words.
  size_t ipOptions = 0;  // IPv4 option bytes
  // May differ between segments that join; the joined packet keeps the first one's.
  uint16_t id = 1;
};

uint32_t pseudoSum(const std::vector<uint8_t>& b, size_t ipLen, size_t tcpLen) {
  // Tells the family by header length alone, so an IPv4 packet must not carry 20 option bytes,
  // which would also make 40.
  const bool v4 = ipLen != 40;
  std::span<const uint8_t> src(&b[v4 ? 12 : 8], v4 ? 4 : 16), dst(&b[v4 ? 16 : 24], v4 ? 4 : 16);
  return ChecksumAdd(ChecksumAdd(0, src), dst) + kProtoTCP + uint32_t(tcpLen);
}

// A whole, checksummed packet, built here by hand; its payload bytes follow the sequence number,
// so joined payloads show where every byte came from.
std::vector<uint8_t> build(const Seg& s) {
  const size_t ipLen = s.v6 ? 40 : 20 + s.ipOptions, tcpLen = 20 + s.len;
  std::vector<uint8_t> b(ipLen + tcpLen, 0);
  if (!s.v6) {
    // Version 4 and the header length in words: 20 bytes give 0x45, and 4 option bytes give 0x46.
    b[0] = static_cast<uint8_t>(0x40 | (ipLen / 4));
    set16(&b[2], static_cast<uint16_t>(b.size()));
    set16(&b[4], s.id);
    b[6] = 0x40;  // don't fragment
    b[8] = 64;
    b[9] = kProtoTCP;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(&b[12], src, 4);
    std::memcpy(&b[16], dst, 4);
    set16(&b[10], ChecksumFinish(ChecksumAdd(0, {b.data(), ipLen})));
  } else {
    b[0] = 0x60;
    set16(&b[4], static_cast<uint16_t>(tcpLen));
    b[6] = kProtoTCP;
    b[7] = 64;
    // The addresses become fd00::1 and fd00::2, the bytes between staying zero.
    b[8] = 0xfd;
    b[23] = 1;
    b[24] = 0xfd;
    b[39] = 2;
  }
  uint8_t* t = &b[ipLen];
  set16(t, s.srcPort);
  set16(t + 2, 40000);
  set32(t + 4, s.seq);
  set32(t + 8, s.ack);
  t[12] = 5 << 4;
  t[13] = s.flags;
  set16(t + 14, s.window);
  // Multiplying by 7 keeps the 256 values of a byte distinct, so a shifted, lost or repeated
  // stretch of payload shows up in the comparison.
  for (size_t i = 0; i < s.len; ++i) t[20 + i] = static_cast<uint8_t>((s.seq + i) * 7);
  // The checksum field is still zero from the buffer's initialisation, as the sum requires, and
  // every other byte must be final by now.
  set16(t + 16, ChecksumFinish(ChecksumAdd(pseudoSum(b, ipLen, tcpLen), {t, tcpLen})));
  return b;
}

struct Frame {
  VnetHdr hdr;
  std::vector<uint8_t> packet;
};

std::vector<Frame> feed(const std::vector<std::vector<uint8_t>>& packets, size_t maxPacket = SegmentJoiner::kMaxPacket) {
  std::vector<Frame> out;
  // The callback copies the bytes because the span may point into the joiner's own buffer, which
  // Flush clears once the callback returns.
  SegmentJoiner j([&out](const VnetHdr& h, std::span<const uint8_t> p) { out.push_back({h, {p.begin(), p.end()}}); },
                  maxPacket);
  for (const auto& p : packets) j.Add(p);
  // The last run stays held until this call; without it the final frame would be missing.
  j.Flush();
  EXPECT_TRUE(j.Empty());
  return out;
}

bool isZero(const VnetHdr& h) {
  return h.flags == 0 && h.gsoType == 0 && h.hdrLen == 0 && h.gsoSize == 0 && h.csumStart == 0 && h.csumOffset == 0;
}

// Checks a joined frame as the kernel reads it, and gives the number of segments it stands for.
size_t checkJoined(const Frame& f, const std::vector<std::vector<uint8_t>>& parts) {
  const auto& p = f.packet;
  const bool v4 = p[0] >> 4 == 4;
  // Fixed lengths suffice because a packet with IPv4 options never joins and build adds no TCP
  // options.
  const size_t ipLen = v4 ? 20 : 40, tcpLen = 20;
  EXPECT_EQ(f.hdr.flags, 1);  // needs checksum
  EXPECT_EQ(f.hdr.gsoType, v4 ? 1 : 4);
  EXPECT_EQ(f.hdr.hdrLen, ipLen + tcpLen);
  EXPECT_EQ(f.hdr.csumStart, ipLen);
  EXPECT_EQ(f.hdr.csumOffset, 16);
  // The cut size is the first segment's payload, 1460 by default; a shorter last segment does not
  // change it.
  EXPECT_EQ(f.hdr.gsoSize, parts.front().size() - ipLen - tcpLen);
  if (v4) {
    EXPECT_EQ(get16(&p[2]), p.size());
    EXPECT_EQ(ChecksumFinish(ChecksumAdd(0, {p.data(), 20})), 0) << "IPv4 header checksum";
    EXPECT_EQ(get16(&p[4]), get16(&parts.front()[4])) << "the first segment's identification";
  } else {
    EXPECT_EQ(get16(&p[4]), p.size() - 40);
  }
  // Headers are the first segment's, with the last segment's flags.
  EXPECT_EQ(get32(&p[ipLen + 4]), get32(&parts.front()[ipLen + 4]));
  // A PSH on the last segment must survive, and it is the only flag that can differ within a run.
  EXPECT_EQ(p[ipLen + 13], parts.back()[ipLen + 13]);
  // Payloads in order.
  std::vector<uint8_t> payload;
  for (const auto& part : parts) payload.insert(payload.end(), part.begin() + ptrdiff_t(ipLen + tcpLen), part.end());
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + ptrdiff_t(ipLen + tcpLen), p.end()), payload);
  // The partial checksum, completed over the segment as the kernel does, is the segment's real
  // checksum.
  std::vector<uint8_t> zeroed = p;
  set16(&zeroed[ipLen + 16], 0);
  const size_t tcpTotal = p.size() - ipLen;
  const uint16_t real = ChecksumFinish(ChecksumAdd(pseudoSum(zeroed, ipLen, tcpTotal), {&zeroed[ipLen], tcpTotal}));
  // The field holds the pseudo-header sum uncomplemented, so summing the segment with the field
  // left in place adds the pseudo header exactly once. This matches the real checksum above, which
  // clears the field and adds that sum separately.
  const uint16_t completed = ChecksumFinish(ChecksumAdd(0, {&p[ipLen], tcpTotal}));
  EXPECT_EQ(completed, real);
  return parts.size();
}

TEST(SegmentJoiner, JoinsOneFlowsSegmentsInSequence) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::vector<std::vector<uint8_t>> in;
    uint32_t seq = 5000;
    // The payloads total 5080 bytes, so the IPv4 frame is 5120. Only the short last segment
    // carries PSH, since either trait closes the run, and the identifications differ to show that
    // they do not prevent a join.
    for (size_t len : {1460, 1460, 1460, 700}) {
      in.push_back(build({.seq = seq, .len = len, .flags = uint8_t(len == 700 ? kAck | kPsh : kAck), .v6 = v6,
                          .id = uint16_t(seq)}));
      seq += uint32_t(len);
    }
    auto out = feed(in);
    ASSERT_EQ(out.size(), 1u);
    checkJoined(out[0], in);
  }
}

TEST(SegmentJoiner, SequenceWrapsAround) {
  // The first segment starts at 0xfffffc17, and adding 1460 wraps to 459, where the second starts.
  // The expected next number has to wrap in 32 bits too for them to join.
  std::vector<std::vector<uint8_t>> in = {build({.seq = 0xffffffff - 1000, .len = 1460}),
                                          build({.seq = uint32_t(0xffffffff - 1000 + 1460), .len = 1460})};
  auto out = feed(in);
  ASSERT_EQ(out.size(), 1u);
  checkJoined(out[0], in);
}

// Where a run must end: each case lists its segments and the frames expected, as the number of
// segments in each (0: written as it came, not joined).
TEST(SegmentJoiner, EndsARunWhereSegmentsDoNotFollow) {
  struct Case {
    std::string name;
    std::vector<Seg> segs;
    std::vector<size_t> frames;
    size_t maxPacket = SegmentJoiner::kMaxPacket;
  };
  // In the gap case 1000 and 2460 join and 3920 is expected next, so 4000 starts a new run and
  // ends as a single frame. Under the size cap of 2960 bytes two segments fit exactly and a third
  // would need 4420. After the FIN the sequence is 3921 because a FIN takes up one number.
  const std::vector<Case> cases = {
      {"a gap in sequence", {{.seq = 1000}, {.seq = 2460}, {.seq = 4000}}, {2, 0}},
      {"another flow", {{.seq = 1000}, {.seq = 2460, .srcPort = 9090}}, {0, 0}},
      {"another acknowledgement", {{.seq = 1000}, {.seq = 2460, .ack = 78}}, {0, 0}},
      {"another window", {{.seq = 1000}, {.seq = 2460, .window = 1}}, {0, 0}},
      {"a pushed segment closes the run", {{.seq = 1000}, {.seq = 2460, .flags = kAck | kPsh}, {.seq = 3920}}, {2, 0}},
      {"a short segment closes the run",
       {{.seq = 1000}, {.seq = 2460, .len = 500}, {.seq = 2960}},
       {2, 0}},
      {"a segment larger than the first", {{.seq = 1000, .len = 500}, {.seq = 1500}}, {0, 0}},
      {"the size cap", {{.seq = 1000}, {.seq = 2460}, {.seq = 3920}, {.seq = 5380}}, {2, 2}, 20 + 20 + 2 * 1460},
      {"a FIN goes alone, after what is held",
       {{.seq = 1000}, {.seq = 2460}, {.seq = 3920, .len = 0, .flags = kAck | kFin}, {.seq = 3921}},
       {2, 0, 0}},
      {"a pure acknowledgement goes alone", {{.seq = 1000, .len = 0}, {.seq = 1000}, {.seq = 2460}}, {0, 2}},
      {"a SYN is never joined", {{.seq = 1000, .flags = kSyn}, {.seq = 2460}}, {0, 0}},
      {"IPv4 options", {{.seq = 1000, .ipOptions = 4}, {.seq = 2460, .ipOptions = 4}}, {0, 0}},
      {"the families differ", {{.seq = 1000}, {.seq = 2460, .v6 = true}}, {0, 0}},
      {"one segment", {{.seq = 1000}}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> in;
    for (const auto& s : c.segs) in.push_back(build(s));
    auto out = feed(in, c.maxPacket);
    // Stops the test on a mismatch, as the loop below indexes both lists by the same counter.
    ASSERT_EQ(out.size(), c.frames.size());
    size_t next = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      // 0 covers both a packet that was never held and one that was held but found nothing to
      // join.
      if (c.frames[i] == 0) {
        EXPECT_TRUE(isZero(out[i].hdr)) << "frame " << i;
        EXPECT_EQ(out[i].packet, in[next]) << "frame " << i << " is packet " << next << " unchanged";
        ++next;
      } else {
        std::vector<std::vector<uint8_t>> parts(in.begin() + ptrdiff_t(next), in.begin() + ptrdiff_t(next + c.frames[i]));
        next += checkJoined(out[i], parts);
      }
    }
    // Every input must be accounted for, so a packet dropped at the end is noticed.
    EXPECT_EQ(next, in.size());
  }
}

// What does not parse as a plain data segment passes as it came, in its place.
TEST(SegmentJoiner, PassesWhatItCannotReadUnchanged) {
  auto data = build({.seq = 1000});
  auto data2 = build({.seq = 2460});
  auto truncated = data;
  // The header still claims 1500 bytes, so the length comparison rejects it.
  truncated.resize(30);
  auto lying = data;
  set16(&lying[2], 9000);  // total length beyond the bytes present
  auto badOffset = data;
  badOffset[20 + 12] = 0x20;  // a TCP header of 8 bytes
  // The others are an empty packet, a lone version byte, and a version that is neither 4 nor 6.
  std::vector<std::vector<uint8_t>> weird = {{}, {0x45}, truncated, lying, badOffset, {0x15, 0, 0, 0}};
  for (const auto& w : weird) {
    // data and data2 would join if they were adjacent. The packet between them forces the first
    // out before it is written itself, which gives three frames in input order.
    std::vector<std::vector<uint8_t>> in = {data, w, data2};
    auto out = feed(in);
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(isZero(out[i].hdr));
      EXPECT_EQ(out[i].packet, in[i]);
    }
  }
}

// The plain checksum of a whole TCP packet (two bytes at a time, independent of the code under
// test): zero when the IPv4 header's and the segment's checksums are right.
bool checksumsHold(const std::vector<uint8_t>& p) {
  auto fold = [](uint32_t sum, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i += 2) sum += uint32_t(b[i]) << 8 | (i + 1 < n ? b[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
  };
  const bool v4 = p[0] >> 4 == 4;
  const size_t ipLen = v4 ? size_t(p[0] & 0x0f) * 4 : 40;
  if (v4 && fold(0, p.data(), ipLen) != 0xffff) return false;
  uint32_t pseudo = fold(fold(0, &p[v4 ? 12 : 8], v4 ? 4 : 16), &p[v4 ? 16 : 24], v4 ? 4 : 16);
  pseudo += kProtoTCP + uint32_t(p.size() - ipLen);
  return fold(pseudo, &p[ipLen], p.size() - ipLen) == 0xffff;
}

// What the kernel hands over with offload on, made whole for lwIP: a large segment (as the
// joiner writes one, the kernel's own form) becomes one packet whose checksums hold, with its
// sequence number, flags and bytes unchanged; a partial checksum alone is completed, whatever
// partial sum the checksum field held.
TEST(CompleteOffloaded, MakesLargeSegmentsAndPartialChecksumsWhole) {
  struct Case {
    std::string name;
    bool v6;
    size_t mss, segments;
  };
  for (const auto& c : std::vector<Case>{{"IPv4, 1460-byte segments up to 64 KiB", false, 1460, 44},
                                         {"IPv6, 1440-byte segments", true, 1440, 45},
                                         {"IPv4 jumbo segments", false, 8960, 7},
                                         {"IPv6 jumbo segments", true, 8940, 7}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> in;
    uint32_t seq = 0xffffffff - 20000;  // the sequence wraps inside the segment
    for (size_t i = 0; i < c.segments; ++i) {
      in.push_back(build({.seq = seq, .len = c.mss, .flags = uint8_t(i + 1 == c.segments ? kAck | kPsh : kAck),
                          .v6 = c.v6, .id = uint16_t(i)}));
      seq += uint32_t(c.mss);
    }
    auto out = feed(in);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(checkJoined(out[0], in), c.segments);
    auto frame = out[0];
    EXPECT_FALSE(checksumsHold(frame.packet)) << "the joined form holds a partial checksum only";
    for (uint16_t seed : {uint16_t(0), uint16_t(0x1234)}) {  // as it came, then a partial sum of another length
      auto packet = frame.packet;
      const size_t ipLen = c.v6 ? 40 : 20;
      if (seed != 0) set16(&packet[ipLen + 16], seed);
      ASSERT_TRUE(CompleteOffloaded(frame.hdr, packet));
      EXPECT_TRUE(checksumsHold(packet));
      EXPECT_EQ(packet.size(), frame.packet.size());
      EXPECT_EQ(get32(&packet[ipLen + 4]), get32(&in.front()[ipLen + 4])) << "sequence number";
      EXPECT_EQ(packet[ipLen + 13], kAck | kPsh);
      EXPECT_TRUE(std::equal(packet.begin() + ptrdiff_t(ipLen + 20), packet.end(),
                             frame.packet.begin() + ptrdiff_t(ipLen + 20)))
          << "payload changed";
    }
  }
  // A single segment with only its checksum left to the receiver: the field holds the partial sum
  // of the pseudo-header.
  for (bool v6 : {false, true}) {
    auto whole = build({.seq = 77, .len = 999, .v6 = v6});
    const size_t ipLen = v6 ? 40 : 20;
    auto partial = whole;
    const uint32_t seed = pseudoSum(partial, ipLen, partial.size() - ipLen);
    set16(&partial[ipLen + 16], static_cast<uint16_t>(ChecksumFinish(seed) ^ 0xffff));
    ASSERT_FALSE(checksumsHold(partial));
    const VnetHdr hdr{.flags = kVnetNeedsCsum, .csumStart = uint16_t(ipLen), .csumOffset = 16};
    ASSERT_TRUE(CompleteOffloaded(hdr, partial));
    EXPECT_EQ(partial, whole) << (v6 ? "IPv6" : "IPv4");
  }
}

// What is not offloaded passes untouched; what cannot be made whole is refused.
TEST(CompleteOffloaded, LeavesPlainPacketsAndRefusesWhatDoesNotMatch) {
  auto v4 = build({.seq = 5, .len = 100});
  auto v6 = build({.seq = 5, .len = 100, .v6 = true});
  auto broken = v4;
  set16(&broken[20 + 16], 0xdead);  // a bad checksum the kernel did not leave to us
  const std::vector<uint8_t> payload(100, 7);
  auto udp = BuildUDP(*AddrPort::Parse("10.0.0.1:53"), *AddrPort::Parse("10.0.0.2:4000"), payload);
  ASSERT_TRUE(ParsePacket(udp));
  auto truncated = v4;
  truncated.resize(30);
  const VnetHdr none{}, csum{.flags = kVnetNeedsCsum, .csumStart = 20, .csumOffset = 16};
  struct Case {
    std::string name;
    VnetHdr hdr;
    std::vector<uint8_t> packet;
    bool ok;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"no offload", none, broken, true, true},
      {"UDP with a partial checksum (the datagram path reads none)", csum, udp, true, true},
      {"TCPv4 segmentation of an IPv6 packet", {.flags = 1, .gsoType = 1, .gsoSize = 100}, v6, false, false},
      {"TCPv6 segmentation of an IPv4 packet", {.flags = 1, .gsoType = 4, .gsoSize = 100}, v4, false, false},
      {"UDP segmentation", {.flags = 1, .gsoType = 3, .gsoSize = 100}, v4, false, false},
      {"segmentation of a UDP packet", {.flags = 1, .gsoType = 1, .gsoSize = 100}, udp, false, false},
      {"a truncated packet", csum, truncated, false, false},
      {"TCPv4 with congestion notification", {.flags = 1, .gsoType = 0x81, .gsoSize = 50}, broken, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = c.packet;
    EXPECT_EQ(CompleteOffloaded(c.hdr, packet), c.ok);
    if (c.unchanged) EXPECT_EQ(packet, c.packet);
    if (c.ok && !c.unchanged) EXPECT_TRUE(checksumsHold(packet));
  }
}

}  // namespace
}  // namespace lunvo::listener::tun
