/*
 * Exercises the parser, the checksum arithmetic, the flow rewrite and the packet builders on
 * packets held in plain byte vectors. TCP input is assembled by tcpPacket, and checksumsValid
 * parses a packet again and sums it to judge the outcome. Both of them use ChecksumAdd and
 * ChecksumFinish, which are compared with plainSum in a test of their own, so when several tests
 * fail together that one is the first to look at. A parse result describes the bytes as they were
 * when parsed, so addresses changed by a rewrite are read through a new parse.
 */
#include "listener/tun/packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <tuple>

namespace lunvo::listener::tun {
namespace {

// The parse result is dereferenced unchecked, so pass only well-formed literals, with brackets
// around an IPv6 address.
AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }

// A TCP segment with a valid checksum, built by hand (not by the code under test).
std::vector<uint8_t> tcpPacket(const AddrPort& src, const AddrPort& dst, uint8_t flags, size_t dataLen = 3) {
  const bool v4 = src.Addr().Is4();
  // With the default three data bytes tcpLen is 23, so the whole packet is 43 bytes for IPv4 and
  // 63 for IPv6.
  const size_t ipLen = v4 ? 20 : 40, tcpLen = 20 + dataLen;
  std::vector<uint8_t> b(ipLen + tcpLen, 0);
  if (v4) {
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>((ipLen + tcpLen) >> 8);
    b[3] = static_cast<uint8_t>(ipLen + tcpLen);
    b[8] = 64;
    b[9] = kProtoTCP;
    std::memcpy(&b[12], src.Addr().Bytes().data(), 4);
    std::memcpy(&b[16], dst.Addr().Bytes().data(), 4);
    // Bytes 10 and 11 must still be zero here: the header checksum is computed over a header whose
    // own checksum field counts as zero.
    uint16_t s = ChecksumFinish(ChecksumAdd(0, {b.data(), 20}));
    b[10] = static_cast<uint8_t>(s >> 8);
    b[11] = static_cast<uint8_t>(s);
  } else {
    b[0] = 0x60;
    // The IPv6 length field leaves out the 40-byte header, whereas the IPv4 one above counts the
    // whole packet.
    b[4] = static_cast<uint8_t>(tcpLen >> 8);
    b[5] = static_cast<uint8_t>(tcpLen);
    b[6] = kProtoTCP;
    b[7] = 64;
    std::memcpy(&b[8], src.Addr().Bytes().data(), 16);
    std::memcpy(&b[24], dst.Addr().Bytes().data(), 16);
  }
  uint8_t* t = &b[ipLen];
  t[0] = static_cast<uint8_t>(src.Port() >> 8);
  t[1] = static_cast<uint8_t>(src.Port());
  t[2] = static_cast<uint8_t>(dst.Port() >> 8);
  t[3] = static_cast<uint8_t>(dst.Port());
  // The data offset sits in the high four bits and counts 32-bit words: 5 stands for a 20-byte
  // header without options.
  t[12] = 5 << 4;
  t[13] = flags;
  for (size_t i = 0; i < dataLen; ++i) t[20 + i] = static_cast<uint8_t>('a' + i);
  // The pseudo header is summed from its parts: both addresses, then protocol and TCP length added
  // as plain numbers. The segment joins the sum while t[16] and t[17] are still zero.
  uint32_t sum = ChecksumAdd(ChecksumAdd(0, src.Addr().Bytes()), dst.Addr().Bytes());
  sum += kProtoTCP + static_cast<uint32_t>(tcpLen);
  uint16_t c = ChecksumFinish(ChecksumAdd(sum, {t, tcpLen}));
  t[16] = static_cast<uint8_t>(c >> 8);
  t[17] = static_cast<uint8_t>(c);
  return b;
}

// True when the IPv4 header checksum (if any) and the transport checksum verify.
bool checksumsValid(const std::vector<uint8_t>& b) {
  auto p = ParsePacket(b);
  if (!p) return false;
  // Summing data together with its correct checksum folds to 0xffff, whose complement is 0.
  // L4Offset doubles as the IPv4 header length.
  if (p->Version == 4 && ChecksumFinish(ChecksumAdd(0, {b.data(), p->L4Offset})) != 0) return false;
  // Taken from the parsed length, not from b.size(), so bytes trailing the packet stay out of the
  // sum.
  const size_t l4len = p->Length - p->L4Offset;
  uint32_t sum = 0;
  // ICMP over IPv4 is summed without a pseudo header; TCP, UDP and ICMPv6 include one.
  if (p->Version == 6 || p->Protocol != kProtoICMP) {
    sum = ChecksumAdd(sum, p->Src.Bytes());
    sum = ChecksumAdd(sum, p->Dst.Bytes());
    sum += p->Protocol;
    sum += static_cast<uint32_t>(l4len);
  }
  return ChecksumFinish(ChecksumAdd(sum, {b.data() + p->L4Offset, l4len})) == 0;
}

TEST(TunPacket, ParsesWhatItCanAndRefusesInconsistentHeaders) {
  const auto good4 = tcpPacket(AP("10.0.0.1:1234"), AP("203.0.113.9:80"), 0x02);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    bool ok;
  };
  // The mutations rely on good4 being 43 bytes: b[2] is zero, b[3] alone holds the total length,
  // and the TCP header starts at 20. For example, 0x4f in b[0] claims a 60-byte IP header in a
  // 40-byte packet, and 15 << 4 at b[20 + 12] claims a 60-byte TCP header in a 23-byte segment.
  const Case cases[] = {
      {"intact", [](auto&) {}, true},
      {"trailing bytes after the packet", [](auto& b) { b.resize(b.size() + 7); }, true},
      {"empty", [](auto& b) { b.clear(); }, false},
      {"shorter than an IPv4 header", [](auto& b) { b.resize(19); }, false},
      {"header length below 20", [](auto& b) { b[0] = 0x44; }, false},
      {"header length past the end", [](auto& b) { b[0] = 0x4f; b.resize(40); b[2] = 0; b[3] = 40; }, false},
      {"total length past the end", [](auto& b) { b[3] = static_cast<uint8_t>(b.size() + 1); }, false},
      {"total length inside the header", [](auto& b) { b[2] = 0; b[3] = 10; }, false},
      {"more fragments", [](auto& b) { b[6] = 0x20; }, false},
      {"fragment offset", [](auto& b) { b[7] = 1; }, false},
      {"tcp header truncated", [](auto& b) { b[3] = 30; b.resize(30); }, false},
      {"tcp data offset below 20", [](auto& b) { b[20 + 12] = 4 << 4; }, false},
      {"tcp data offset past the segment", [](auto& b) { b[20 + 12] = 15 << 4; }, false},
      {"unknown version", [](auto& b) { b[0] = 0x55; }, false},
      {"other protocol", [](auto& b) { b[9] = 47; }, false},
      {"ICMPv6 inside IPv4", [](auto& b) { b[9] = kProtoICMPv6; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps mutations from piling up.
    auto b = good4;
    c.mutate(b);
    auto p = ParsePacket(b);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
  }
  auto p = ParsePacket(good4);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Src.String(), "10.0.0.1");
  EXPECT_EQ(p->DstPort, 80);
  EXPECT_EQ(p->PayloadLength, 3u);
  EXPECT_EQ(p->TcpFlags, 0x02);

  const auto good6 = tcpPacket(AP("[fd00::1]:1234"), AP("[2001:db8::9]:80"), 0x10);
  ASSERT_TRUE(ParsePacket(good6));
  auto short6 = good6;
  // The length goes from 23 to 24, which would need 64 bytes where 63 are present.
  short6[5] = static_cast<uint8_t>(short6[5] + 1);  // payload length one past the end
  EXPECT_FALSE(ParsePacket(short6));
  auto cut6 = good6;
  // One byte less than the fixed IPv6 header.
  cut6.resize(39);
  EXPECT_FALSE(ParsePacket(cut6));
}

TEST(TunPacket, UdpLengthIsChecked) {
  auto b = BuildUDP(AP("10.0.0.1:5000"), AP("10.0.0.2:53"), std::vector<uint8_t>(10, 7));
  ASSERT_FALSE(b.empty());
  auto p = ParsePacket(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PayloadLength, 10u);
  // The datagram is 8 + 10 = 18 bytes long. 7 is less than the UDP header itself and 19 runs one
  // byte past the end; the field lies at 20 + 4.
  for (uint16_t bad : {uint16_t{7}, uint16_t{19}}) {
    auto c = b;
    c[24] = static_cast<uint8_t>(bad >> 8);
    c[25] = static_cast<uint8_t>(bad);
    EXPECT_FALSE(ParsePacket(c)) << bad;
  }
  // A shorter UDP length than the IP payload is allowed; the payload ends where UDP says.
  auto c = b;
  // The high byte is already zero, so the length becomes 12, leaving 12 - 8 = 4 payload bytes.
  c[25] = 12;
  auto q = ParsePacket(c);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->PayloadLength, 4u);
}

// The folded network-order sum of 16-bit words, two bytes at a time (the plain definition).
uint32_t plainSum(uint32_t sum, const uint8_t* p, size_t n) {
  // Carries gather in the upper half of the 32-bit sum and are folded once at the end. Even 65535
  // bytes of 0xff stay below 2^32, so none is lost.
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (i < n) sum += uint32_t(p[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// Every length's tail and every alignment, a running sum carried in, and carries that wrap.
TEST(TunPacket, ChecksumSumsLikeThePlainDefinition) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(3);
  // The buffers must hold the longest length plus the largest offset, 65535 + 7 bytes. All-ones
  // data produces the most carries.
  std::vector<uint8_t> random(70000), ones(70000, 0xff);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  for (const auto* bytes : {&random, &ones}) {
    for (size_t len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 40, 1500, 65535}) {
      for (size_t off = 0; off < 8; ++off) {
        // 0x1fffe does not fit in 16 bits, so even a zero-length call has to fold it: 0xfffe + 1 =
        // 0xffff.
        for (uint32_t carried : {0u, 0xfffeu, 0x1fffeu}) {
          const uint8_t* p = bytes->data() + off;
          EXPECT_EQ(ChecksumAdd(carried, {p, len}), plainSum(carried, p, len))
              << "length " << len << " offset " << off << " carried " << carried;
        }
      }
    }
  }
}

TEST(TunPacket, RewriteKeepsChecksumsValid) {
  struct Case {
    std::string src, dst, newSrc, newDst;
  };
  // The second case is the reply direction of the first kind of translation, from the translated
  // pair back to the original one.
  const Case cases[] = {
      {"10.0.0.1:1234", "203.0.113.9:80", "198.18.0.2:10000", "198.18.0.1:41000"},
      {"198.18.0.1:41000", "198.18.0.2:10000", "203.0.113.9:80", "10.0.0.1:1234"},
      {"[fd00::1]:1234", "[2001:db8::9]:443", "[fd00::2]:10001", "[fd00::1]:39000"},
  };
  for (const auto& c : cases) {
    // Three data bytes give an odd segment length, so the padded last byte is covered as well.
    for (size_t dataLen : {size_t{0}, size_t{3}, size_t{100}}) {
      auto b = tcpPacket(AP(c.src), AP(c.dst), 0x18, dataLen);
      ASSERT_TRUE(checksumsValid(b));
      // The assertion above has already shown that b parses, which is what allows the unchecked
      // *p.
      auto p = ParsePacket(b);
      RewriteFlow(b, *p, AP(c.newSrc), AP(c.newDst));
      EXPECT_TRUE(checksumsValid(b)) << c.src << " len " << dataLen;
      auto q = ParsePacket(b);
      ASSERT_TRUE(q);
      EXPECT_EQ(AddrPort(q->Src, q->SrcPort), AP(c.newSrc));
      EXPECT_EQ(AddrPort(q->Dst, q->DstPort), AP(c.newDst));
      // The data is untouched.
      if (dataLen) {
        EXPECT_EQ(b[q->PayloadOffset], 'a');
      }
    }
  }
  // UDP too, including IPv4 without a checksum, which stays without one.
  auto u = BuildUDP(AP("10.0.0.1:5000"), AP("10.0.0.2:53"), std::vector<uint8_t>(9, 1));
  auto pu = ParsePacket(u);
  RewriteFlow(u, *pu, AP("10.9.9.9:1"), AP("10.8.8.8:2"));
  EXPECT_TRUE(checksumsValid(u));
  // The UDP checksum is at 20 + 6. Over IPv4 a zero there means that none was computed, so an
  // incremental update would turn it into a wrong checksum.
  u[26] = u[27] = 0;
  // Parsed anew because pu still holds the addresses from before the first rewrite.
  RewriteFlow(u, *ParsePacket(u), AP("10.0.0.1:5000"), AP("10.0.0.2:53"));
  EXPECT_EQ(u[26], 0);
  EXPECT_EQ(u[27], 0);
}

// An offloaded segment carries only the pseudo-header sum; after the rewrite it must be the sum
// of the new pseudo header, or the receiver completes a wrong checksum.
TEST(TunPacket, RewriteOfPartialChecksum) {
  // Folded but not complemented, unlike a finished checksum. The addresses are read from the
  // packet, so the same call gives the starting value before the rewrite and the expected one
  // after it.
  auto partialOf = [](const std::vector<uint8_t>& b) {
    auto p = ParsePacket(b);
    uint32_t sum = ChecksumAdd(ChecksumAdd(0, p->Src.Bytes()), p->Dst.Bytes());
    sum += kProtoTCP + static_cast<uint32_t>(p->Length - p->L4Offset);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
  };
  for (const auto& [src, dst, nsrc, ndst] :
       {std::tuple{"10.0.0.1:1234", "203.0.113.9:80", "198.18.0.2:10000", "198.18.0.1:41000"},
        std::tuple{"[fd00::1]:1234", "[2001:db8::9]:443", "[fd00::2]:10001", "[fd00::1]:39000"}}) {
    auto b = tcpPacket(AP(src), AP(dst), 0x10, 1000);
    auto p = ParsePacket(b);
    const uint16_t before = partialOf(b);
    b[p->L4Offset + 16] = static_cast<uint8_t>(before >> 8);
    b[p->L4Offset + 17] = static_cast<uint8_t>(before);
    // The ports change too but must not affect the field: they belong to the segment, which is
    // summed when the checksum is completed.
    RewriteFlow(b, *p, AP(nsrc), AP(ndst), true);
    const uint16_t got = static_cast<uint16_t>(b[p->L4Offset + 16] << 8 | b[p->L4Offset + 17]);
    EXPECT_EQ(got, partialOf(b)) << src;
    if (p->Version == 4) {
      // Only the transport checksum is left partial; the IPv4 header's must be complete after the
      // rewrite.
      EXPECT_EQ(ChecksumFinish(ChecksumAdd(0, {b.data(), 20})), 0) << "IPv4 header";
    }
  }
}

TEST(TunPacket, BuiltPacketsVerify) {
  for (const auto& [src, dst] : {std::pair{"198.18.0.2:53", "198.18.0.1:40000"},
                                 std::pair{"[fd00::2]:53", "[fd00::1]:40000"}}) {
    auto b = BuildUDP(AP(src), AP(dst), std::vector<uint8_t>(3000, 0x5a));  // above a 1500 MTU
    ASSERT_FALSE(b.empty());
    EXPECT_TRUE(checksumsValid(b)) << src;
    auto p = ParsePacket(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->PayloadLength, 3000u);
  }
  EXPECT_TRUE(BuildUDP(AP("10.0.0.1:1"), AP("[fd00::1]:1"), {}).empty());
  // With 8 bytes of UDP and 20 of IPv4 header the total would be 65563, more than the 16-bit
  // length field can hold.
  EXPECT_TRUE(BuildUDP(AP("10.0.0.1:1"), AP("10.0.0.2:1"), std::vector<uint8_t>(65535)).empty());
}

TEST(TunPacket, EchoReply) {
  for (const auto& [src, dst] : {std::pair{"10.0.0.1", "198.18.0.1"}, std::pair{"fd00::1", "fd00::9"}}) {
    const IpAddr s = *IpAddr::Parse(src), d = *IpAddr::Parse(dst);
    // Type 8 is the echo request of ICMP and 128 that of ICMPv6. The two checksum bytes start at
    // zero and BuildIcmp fills them in; then follow identifier 0x1234, sequence 7 and the data.
    std::vector<uint8_t> msg = {static_cast<uint8_t>(s.Is4() ? 8 : 128), 0, 0, 0, 0x12, 0x34, 0x00, 0x07, 'p', 'i', 'n', 'g'};
    auto request = BuildIcmp(s, d, msg);
    ASSERT_TRUE(checksumsValid(request));
    auto p = ParsePacket(request);
    ASSERT_TRUE(p);
    auto reply = BuildEchoReply(request, *p);
    ASSERT_FALSE(reply.empty());
    EXPECT_TRUE(checksumsValid(reply));
    auto r = ParsePacket(reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Src, d);
    EXPECT_EQ(r->Dst, s);
    EXPECT_EQ(r->IcmpType, s.Is4() ? 0 : 129);
    EXPECT_EQ(r->IcmpId, 0x1234);
    EXPECT_EQ(r->IcmpSeq, 7);
    EXPECT_EQ(std::string(reply.end() - 4, reply.end()), "ping");
    // Only requests get replies.
    EXPECT_TRUE(BuildEchoReply(reply, *r).empty());
  }
}

}  // namespace
}  // namespace lunvo::listener::tun
