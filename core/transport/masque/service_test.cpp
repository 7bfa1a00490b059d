// The service's variant: its settings and routes on the wire, packet-only DATAGRAM capsules
// read from split bodies, and the checks and hop-limit changes around each packet.
#include "transport/masque/service.h"

#include <gtest/gtest.h>

#include "component/h3/hex_testing.h"

#include "component/h3/varint.h"

namespace lunvo::transport::masque {
namespace {

using component::h3::testing::hex;

// An IPv4 header with TTL 64 and its correct checksum b8 61, then 4 payload bytes.
const char* kV4 = "45 00 00 73 00 00 40 00 40 11 b8 61 c0 a8 00 01 c0 a8 00 c7 de ad be ef";

// Sums the header with its stored checksum included. That checksum is the complement of the sum of
// the other words, so an intact header folds to 0xffff.
uint16_t headerSum(std::span<const uint8_t> h) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < h.size(); i += 2) sum += uint32_t{h[i]} << 8 | h[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

TEST(ServiceTest, SettingsAndRoutesOnTheWire) {
  const auto s = ServiceClientSettings();
  // Frame type 04 and length 5, then setting 33 with value 1 and setting 0x276 with value 1. As
  // 0x276 is above 63 it needs the two-byte varint form, 42 76.
  EXPECT_EQ(component::h3::EncodeSettingsFrame(s), hex("04 05 33 01 42 76 01"));
  // The length 2c is 44: the IPv4 range takes 1 + 4 + 4 + 1 = 10 bytes and the IPv6 range 1 + 16 +
  // 16 + 1 = 34.
  EXPECT_EQ(EncodeRouteAdvertisement(ServiceRoutes()),
            hex("03 2c 04 00000000 ffffffff 00 06 00000000000000000000000000000000 "
                "ffffffffffffffffffffffffffffffff 00"));
}

TEST(ServiceTest, DatagramCapsuleHoldsThePacketAlone) {
  std::vector<uint8_t> packet(1500, 0x45);
  auto wire = EncodeServiceDatagram(packet);
  // Three bytes go before the packet: the type 00 and the length 1500 (0x5dc) as the two-byte
  // varint 45 dc. A context id would make the capsule longer.
  ASSERT_EQ(wire.size(), 1503u);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 3), hex("00 45 dc"));
}

TEST(ServiceTest, ReadsPacketsPastOtherCapsulesForEverySplit) {
  // An ADDRESS_ASSIGN, a capsule of an unknown type, then two packets.
  std::vector<uint8_t> wire = hex("01 07 01 04 c000020b 20");
  component::h3::AppendCapsule(wire, 0x2575d601, hex("aa bb"));
  const auto p1 = hex(kV4);
  // Shorter than an IPv6 header on purpose or not, this still comes through, since
  // NextServicePacket does not look inside a packet; CheckIncomingPacket does.
  const auto p2 = hex("60 00 00 00 00 00 11 02");
  for (const auto& p : {p1, p2}) {
    auto d = EncodeServiceDatagram(p);
    wire.insert(wire.end(), d.begin(), d.end());
  }
  // Both ends are included: at cut 0 the first feed is empty, and at wire.size() the second one
  // is.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    component::h3::CapsuleReader r;
    std::vector<std::vector<uint8_t>> got;
    // Drains the reader until it asks for more bytes. A failed ASSERT_TRUE returns from this
    // lambda only, not from the test.
    auto pump = [&] {
      for (;;) {
        auto p = NextServicePacket(r);
        ASSERT_TRUE(p.has_value());
        if (!*p) return;
        got.push_back(**p);
      }
    };
    r.Feed(std::span(wire).first(cut));
    pump();
    r.Feed(std::span(wire).subspan(cut));
    pump();
    ASSERT_EQ(got, (std::vector<std::vector<uint8_t>>{p1, p2})) << cut;
    EXPECT_TRUE(r.Finish().has_value());
  }
}

TEST(ServiceTest, OverLongCapsuleEndsTheBody) {
  component::h3::CapsuleReader r;
  std::vector<uint8_t> head{0x05};
  // Only the type and a length of 2^40 are fed, with no value bytes, so the error has to come from
  // the length itself and not from waiting for the value.
  component::h3::AppendVarint(head, uint64_t{1} << 40);
  r.Feed(head);
  auto p = NextServicePacket(r);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(component::h3::ErrCapsuleTooLong()));
}

TEST(ServiceTest, ChecksIncomingPackets) {
  // Sizes sit on both sides of each limit: 19 and 20 bytes for IPv4, 39 and 40 for IPv6. The
  // single zero byte shows that an unknown version is reported as such, however short the packet
  // is.
  struct Case {
    std::vector<uint8_t> packet;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{}, "connect-ip: empty packet"},
      {std::vector<uint8_t>(19, 0x45), "connect-ip: malformed datagram: too short"},
      {std::vector<uint8_t>(20, 0x45), nullptr},
      {std::vector<uint8_t>(39, 0x60), "connect-ip: malformed datagram: too short"},
      {std::vector<uint8_t>(40, 0x60), nullptr},
      {std::vector<uint8_t>(40, 0x50), "connect-ip: unknown IP versions: 5"},
      {{0x00}, "connect-ip: unknown IP versions: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet.size());
    auto got = CheckIncomingPacket(c.packet);
    if (!c.error) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ServiceTest, LowersTtlAndKeepsTheChecksumValid) {
  auto p = hex(kV4);
  // Checks the sample header first, so that a later mismatch points to PrepareOutgoingPacket and
  // not to the data.
  ASSERT_EQ(headerSum(std::span(p).first(20)), 0xffff);
  ASSERT_TRUE(PrepareOutgoingPacket(p).has_value());
  EXPECT_EQ(p[8], 63);
  // The TTL is the high byte of its word. Lowering it by one takes 0x0100 off the sum, so the
  // complement rises by 0x0100, from b861 to b961.
  EXPECT_EQ(p[10], 0xb9);
  EXPECT_EQ(p[11], 0x61);
  EXPECT_EQ(headerSum(std::span(p).first(20)), 0xffff);
  // The payload is not part of the header sum and stays as it was.
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 20, p.end()), hex("de ad be ef"));

  // Options widen the header: the sum covers them.
  auto opt = hex("46 00 00 1c 00 00 40 00 20 11 00 00 0a 00 00 01 0a 00 00 02 01 02 03 04");
  // This header starts with a zero checksum, so the result is right only if the sum is taken
  // afresh over all 24 bytes, not adjusted from the old value.
  ASSERT_TRUE(PrepareOutgoingPacket(opt).has_value());
  EXPECT_EQ(opt[8], 0x1f);
  EXPECT_EQ(headerSum(std::span(opt).first(24)), 0xffff);

  auto v6 = std::vector<uint8_t>(40, 0);
  v6[0] = 0x60;
  // 2 is the lowest hop limit that is accepted, as it still leaves 1 after the decrement.
  v6[7] = 2;
  ASSERT_TRUE(PrepareOutgoingPacket(v6).has_value());
  EXPECT_EQ(v6[7], 1);
}

TEST(ServiceTest, RefusesPacketsThatCannotBeForwarded) {
  auto ttl1 = hex(kV4);
  ttl1[8] = 1;
  auto ttl0 = hex(kV4);
  ttl0[8] = 0;
  std::vector<uint8_t> hop1(40, 0), hop0(40, 0);
  hop1[0] = hop0[0] = 0x60;
  hop1[7] = 1;
  // An empty packet is reported here as version 0, whereas CheckIncomingPacket has an error of its
  // own for it.
  struct Case {
    std::vector<uint8_t> packet;
    const char* error;
  } cases[] = {
      {ttl1, "connect-ip: datagram TTL too small: 1"},
      {ttl0, "connect-ip: datagram TTL too small: 0"},
      {hop1, "connect-ip: datagram Hop Limit too small: 1"},
      {hop0, "connect-ip: datagram Hop Limit too small: 0"},
      {std::vector<uint8_t>(19, 0x45), "connect-ip: IPv4 packet too short"},
      {std::vector<uint8_t>(39, 0x60), "connect-ip: IPv6 packet too short"},
      {std::vector<uint8_t>(40, 0x70), "connect-ip: unknown IP versions: 7"},
      {{}, "connect-ip: unknown IP versions: 0"},
  };
  // Each case is copied because PrepareOutgoingPacket takes a writable span; the second copy,
  // before, shows that a refusal changed no byte.
  for (auto c : cases) {
    SCOPED_TRACE(c.error);
    const auto before = c.packet;
    auto got = PrepareOutgoingPacket(c.packet);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(c.packet, before);
  }
}

}  // namespace
}  // namespace lunvo::transport::masque
