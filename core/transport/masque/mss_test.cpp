// The MSS of SYN segments lowered to what the tunnel's packets hold, with a checksum that still
// verifies, whatever the option's alignment; every other packet left as it was.
#include "transport/masque/mss.h"

#include <vector>

#include <gtest/gtest.h>

namespace lunvo::transport::masque {
namespace {

uint32_t Add(std::span<const uint8_t> b, uint32_t sum = 0) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += uint32_t{b[i]} << 8 | b[i + 1];
  if (i < b.size()) sum += uint32_t{b[i]} << 8;
  return sum;
}
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

// The TCP checksum over the pseudo-header and the segment: 0xffff when it verifies.
uint16_t TcpSum(const std::vector<uint8_t>& p) {
  const bool v4 = p[0] >> 4 == 4;
  const size_t ip = v4 ? 20 : 40;
  const size_t len = p.size() - ip;
  uint32_t sum = v4 ? Add(std::span(p).subspan(12, 8)) : Add(std::span(p).subspan(8, 32));
  sum += 6 + uint32_t(len);
  return Fold(Add(std::span(p).subspan(ip), sum));
}

void SetChecksum(std::vector<uint8_t>& p) {
  const size_t tcp = p[0] >> 4 == 4 ? 20 : 40;
  p[tcp + 16] = p[tcp + 17] = 0;
  const uint16_t c = uint16_t(~TcpSum(p));
  p[tcp + 16] = uint8_t(c >> 8);
  p[tcp + 17] = uint8_t(c);
}

// A TCP segment with flags and options (padded to a multiple of 4) and a few payload bytes.
std::vector<uint8_t> Segment(bool v4, uint8_t flags, std::vector<uint8_t> options, size_t payload = 3) {
  while (options.size() % 4) options.push_back(0);
  const size_t ip = v4 ? 20 : 40;
  std::vector<uint8_t> p(ip + 20 + options.size() + payload, 0x5a);
  std::fill(p.begin(), p.begin() + long(ip + 20), 0);
  if (v4) {
    p[0] = 0x45, p[8] = 64, p[9] = 6;
    p[12] = 10, p[15] = 2, p[16] = 10, p[19] = 1;
  } else {
    p[0] = 0x60, p[6] = 6, p[7] = 64;
    p[8] = 0xfd, p[23] = 2, p[24] = 0xfd, p[39] = 1;
  }
  p[ip] = 0xc3, p[ip + 1] = 0x50, p[ip + 3] = 80;
  p[ip + 12] = uint8_t((20 + options.size()) / 4 << 4);
  p[ip + 13] = flags;
  std::copy(options.begin(), options.end(), p.begin() + long(ip + 20));
  SetChecksum(p);
  return p;
}

std::vector<uint8_t> Mss(uint16_t v) { return {2, 4, uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr uint8_t kSyn = 0x02, kSynAck = 0x12, kAck = 0x10;

TEST(ClampTcpMssTest, LowersTheSynsMssToWhatFits) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    size_t maxPacket;
    int mssAt;         // the option's value offset from the TCP header; -1: none changed
    uint16_t wantMss;  // after
  };
  const std::vector<Case> cases = {
      {"IPv4 SYN", Segment(true, kSyn, Mss(1460)), 1198, 22, 1158},
      {"IPv4 SYN, option after a no-op", Segment(true, kSyn, Cat({1}, Mss(1460))), 1198, 23, 1158},
      {"IPv4 SYN, option after three no-ops, no payload", Segment(true, kSyn, Cat({1, 1, 1}, Mss(65495)), 0), 1198, 25,
       1158},
      {"IPv4 SYN, odd option and an odd-length payload", Segment(true, kSyn, Cat({1}, Mss(9000)), 1), 1500, 23, 1460},
      {"IPv6 SYN-ACK after window scale", Segment(false, kSynAck, Cat({1, 3, 3, 7}, Mss(1440))), 1198, 26, 1138},
      {"small enough already", Segment(true, kSyn, Mss(1000)), 1198, -1, 0},
      {"not a SYN", Segment(true, kAck, Mss(1460)), 1198, -1, 0},
      {"no MSS option", Segment(true, kSyn, {1, 1, 4, 2}), 1198, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.packet;
    const bool changed = ClampTcpMss(p, c.maxPacket);
    EXPECT_EQ(changed, c.mssAt >= 0);
    EXPECT_EQ(TcpSum(p), 0xffff);  // the checksum verifies either way
    if (c.mssAt < 0) {
      EXPECT_EQ(p, c.packet);
      continue;
    }
    const size_t tcp = p[0] >> 4 == 4 ? 20 : 40;
    EXPECT_EQ(uint16_t(p[tcp + size_t(c.mssAt)] << 8 | p[tcp + size_t(c.mssAt) + 1]), c.wantMss);
    // Nothing else moved but the option and the checksum.
    auto rest = p, before = c.packet;
    for (auto* v : {&rest, &before}) {
      (*v)[tcp + 16] = (*v)[tcp + 17] = 0;
      (*v)[tcp + size_t(c.mssAt)] = (*v)[tcp + size_t(c.mssAt) + 1] = 0;
    }
    EXPECT_EQ(rest, before);
  }
}

TEST(ClampTcpMssTest, LeavesWhatItCannotReadAlone) {
  auto udp = Segment(true, kSyn, Mss(1460));
  udp[9] = 17;
  auto fragment = Segment(true, kSyn, Mss(1460));
  fragment[6] = 0x20;  // more fragments follow
  auto later = Segment(true, kSyn, Mss(1460));
  later[7] = 0x10;  // not the first fragment
  auto cut = Segment(true, kSyn, Mss(1460), 0);
  cut.resize(cut.size() - 2);  // options end past the packet
  auto badLength = Segment(true, kSyn, {1, 2, 9, 0x05, 0xb4});  // an option longer than the room
  auto v6Ext = Segment(false, kSyn, Mss(1460));
  v6Ext[6] = 0;  // a hop-by-hop header first: not followed
  for (const auto* p : {&udp, &fragment, &later, &cut, &badLength, &v6Ext}) {
    auto copy = *p;
    EXPECT_FALSE(ClampTcpMss(copy, 1198));
    EXPECT_EQ(copy, *p);
  }
  std::vector<uint8_t> none;
  EXPECT_FALSE(ClampTcpMss(none, 1198));
}

}  // namespace
}  // namespace lunvo::transport::masque
