// CONNECT-IP's address and route capsules: the worked bytes of the public description, round
// trips, and every rule whose breach aborts the stream.
#include "transport/masque/capsules.h"

#include <gtest/gtest.h>

#include "component/h3/hex_testing.h"

#include "component/h3/capsule.h"
#include "component/h3/error_code.h"

namespace lunvo::transport::masque {
namespace {

using component::h3::testing::hex;

IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }
Prefix pfx(std::string_view s) { return *Prefix::Parse(s); }

// The value of a whole capsule, checking its type.
std::vector<uint8_t> valueOf(const std::vector<uint8_t>& capsule, uint64_t type) {
  component::h3::CapsuleReader r;
  r.Feed(capsule);
  auto c = r.Next();
  EXPECT_TRUE(c.has_value() && c->has_value());
  EXPECT_EQ((*c)->type, type);
  return (*c)->value;
}

TEST(AddressCapsuleTest, MatchesWorkedBytes) {
  const AddressEntry anyV4{1, pfx("0.0.0.0/32")};
  EXPECT_EQ(EncodeAddressRequest(std::span(&anyV4, 1)), hex("02 07 01 04 00000000 20"));
  const AddressEntry assigned{1, pfx("192.0.2.11/32")};
  EXPECT_EQ(EncodeAddressAssign(std::span(&assigned, 1)), hex("01 07 01 04 c000020b 20"));
  EXPECT_EQ(EncodeAddressAssign({}), hex("01 00"));
}

TEST(AddressCapsuleTest, RoundTripsBothFamilies) {
  const std::vector<AddressEntry> entries = {
      {0, pfx("192.0.2.0/24")},
      {7, pfx("2001:db8::/32")},
      {300, pfx("::/128")},  // a refused IPv6 request's answer
      {1ull << 40, pfx("10.0.0.0/0").Masked()},
  };
  auto value = valueOf(EncodeAddressAssign(entries), kCapsuleAddressAssign);
  auto back = ParseAddressAssign(value);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, entries);
  auto req = ParseAddressRequest(valueOf(EncodeAddressRequest(std::span(entries).subspan(1)), kCapsuleAddressRequest));
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(*req, std::vector<AddressEntry>(entries.begin() + 1, entries.end()));
}

TEST(AddressCapsuleTest, RefusesMalformedEntries) {
  struct Case {
    const char* name;
    bool request;
    const char* value;
  } cases[] = {
      {"IP version 5", false, "01 05 00000000 20"},
      {"prefix over 32", false, "01 04 c0000200 21"},
      {"prefix over 128", false, "01 06 00000000000000000000000000000000 81"},
      {"bits below the prefix", false, "01 04 c0000201 18"},
      {"ends inside the id", false, "40"},
      {"ends before the version", false, "01"},
      {"ends inside the address", false, "01 04 c00002"},
      {"ends before the prefix length", false, "01 04 c0000200"},
      {"request with no entry", true, ""},
      {"request id 0", true, "00 04 00000000 20"},
      {"request id twice", true, "05 04 00000000 20 05 06 00000000000000000000000000000000 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.request ? ParseAddressRequest(hex(c.value)) : ParseAddressAssign(hex(c.value));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrMalformedCapsule()));
    EXPECT_EQ(component::h3::H3ErrorCode(got.error()), component::h3::kH3DatagramError);
  }
  // An assignment may be empty (everything withdrawn) and may carry id 0 more than once.
  EXPECT_TRUE(ParseAddressAssign({}).has_value());
  EXPECT_TRUE(ParseAddressAssign(hex("00 04 c0000200 18 00 04 c6336400 18")).has_value());
}

TEST(RouteCapsuleTest, MatchesWorkedBytesAndRoundTrips) {
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  const std::vector<AddressRange> all = {{ip("0.0.0.0"), ip("255.255.255.255"), 0}, {IpAddr::V6({}), IpAddr::V6(ones), 0}};
  const auto wire = EncodeRouteAdvertisement(all);
  EXPECT_EQ(wire, hex("03 2c 04 00000000 ffffffff 00 06 00000000000000000000000000000000 "
                      "ffffffffffffffffffffffffffffffff 00"));
  auto back = ParseRouteAdvertisement(valueOf(wire, kCapsuleRouteAdvertisement));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, all);
  EXPECT_TRUE(ParseRouteAdvertisement({}).has_value());
}

TEST(RouteCapsuleTest, EnforcesOrder) {
  using R = AddressRange;
  struct Case {
    const char* name;
    std::vector<R> ranges;
    bool ok;
  } cases[] = {
      {"single address range", {{ip("192.0.2.1"), ip("192.0.2.1"), 0}}, true},
      {"ascending disjoint", {{ip("10.0.0.0"), ip("10.0.0.9"), 0}, {ip("10.0.0.10"), ip("10.0.0.20"), 0}}, true},
      {"lower protocol first", {{ip("10.0.0.0"), ip("10.0.0.255"), 6}, {ip("10.0.0.0"), ip("10.0.0.255"), 17}}, true},
      {"IPv4 before IPv6", {{ip("10.0.0.0"), ip("10.0.0.255"), 17}, {ip("::"), ip("::1"), 0}}, true},
      {"start after end", {{ip("10.0.0.9"), ip("10.0.0.1"), 0}}, false},
      {"IPv6 before IPv4", {{ip("::"), ip("::1"), 0}, {ip("10.0.0.0"), ip("10.0.0.1"), 0}}, false},
      {"higher protocol first", {{ip("10.0.0.0"), ip("10.0.0.1"), 17}, {ip("10.0.0.5"), ip("10.0.0.6"), 6}}, false},
      {"touching ranges", {{ip("10.0.0.0"), ip("10.0.0.9"), 0}, {ip("10.0.0.9"), ip("10.0.0.20"), 0}}, false},
      {"descending ranges", {{ip("10.0.1.0"), ip("10.0.1.9"), 0}, {ip("10.0.0.0"), ip("10.0.0.9"), 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRouteAdvertisement(valueOf(EncodeRouteAdvertisement(c.ranges), kCapsuleRouteAdvertisement));
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.ranges);
    } else {
      EXPECT_EQ(component::h3::H3ErrorCode(got.error()), component::h3::kH3DatagramError);
    }
  }
}

TEST(RouteCapsuleTest, RefusesCutOffAndUnknownVersions) {
  const char* cases[] = {"05 00000000 ffffffff 00", "04 00000000 ffffffff", "04 00000000 ffff",
                         "06 00000000000000000000000000000000 ffffffff 00"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto got = ParseRouteAdvertisement(hex(c));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrMalformedCapsule()));
  }
}

}  // namespace
}  // namespace lunvo::transport::masque
