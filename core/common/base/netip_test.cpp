/*
 * Checks address parsing and printing, prefix matching, and the splitting and joining of host and
 * port. Two tables drive parameterized tests, where an empty optional or a non-empty error text
 * marks input that must fail. The plain tests cover conversions, ordering and range edges. Cases
 * are named by their index, so inserting a row renames those after it.
 */
#include "common/base/netip.h"

#include <gtest/gtest.h>

namespace lunvo {
namespace {

struct IpCase {
  std::string_view in;
  std::optional<std::string_view> out;  // nullopt: parse fails
};

class IpParseTest : public testing::TestWithParam<IpCase> {};

TEST_P(IpParseTest, ParsesAndPrintsRfc5952) {
  const auto& c = GetParam();
  auto ip = IpAddr::Parse(c.in);
  // Must be an ASSERT: if only one side had a value, going on could dereference an empty c.out.
  ASSERT_EQ(ip.has_value(), c.out.has_value()) << c.in;
  if (ip) {
    EXPECT_EQ(ip->String(), *c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, IpParseTest, testing::Values(
    IpCase{"1.2.3.4", "1.2.3.4"},
    IpCase{"255.255.255.255", "255.255.255.255"},
    IpCase{"256.1.1.1", std::nullopt},
    IpCase{"1.02.3.4", std::nullopt},
    IpCase{"1.2.3", std::nullopt},
    IpCase{"1.2.3.4.5", std::nullopt},
    IpCase{"", std::nullopt},
    IpCase{"::", "::"},
    IpCase{"::1", "::1"},
    IpCase{"2001:DB8::1", "2001:db8::1"},
    IpCase{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
    IpCase{"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
    IpCase{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
    IpCase{"fe80::1%eth0", "fe80::1%eth0"},
    IpCase{"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
    IpCase{"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
    IpCase{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
    IpCase{"1:2:3:4:5:6:7:8:9", std::nullopt},
    IpCase{"1::2::3", std::nullopt},
    IpCase{"12345::", std::nullopt},
    IpCase{"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
    IpCase{"fe80::1%", std::nullopt}),
    [](const testing::TestParamInfo<IpCase>& i) { return "case" + std::to_string(i.index); });

TEST(IpAddr, UnmapAndOrder) {
  auto m = *IpAddr::Parse("::ffff:10.0.0.1");
  EXPECT_TRUE(m.Is4In6());
  EXPECT_EQ(m.Unmap(), *IpAddr::Parse("10.0.0.1"));
  EXPECT_EQ(IpAddr::Parse("10.0.0.1")->As16(), m);
  EXPECT_LT(IpAddr(), *IpAddr::Parse("0.0.0.0"));
  EXPECT_LT(*IpAddr::Parse("255.255.255.255"), *IpAddr::Parse("::"));
  EXPECT_EQ(IpAddr().String(), "invalid IP");
  EXPECT_EQ(IpAddr::Parse("1.2.3.255")->Next(), *IpAddr::Parse("1.2.4.0"));
  EXPECT_FALSE(IpAddr::Parse("255.255.255.255")->Next().IsValid());
}

TEST(Prefix, ContainsAndMask) {
  auto p = *Prefix::Parse("10.1.2.3/8");
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p.Contains(*IpAddr::Parse("10.255.0.1")));
  EXPECT_FALSE(p.Contains(*IpAddr::Parse("11.0.0.1")));
  // A mapped address is 128 bits long and the prefix address 32, so they never match without
  // Unmap().
  EXPECT_FALSE(p.Contains(*IpAddr::Parse("::ffff:10.0.0.1")));
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/33").has_value());
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/08").has_value());
  EXPECT_TRUE(Prefix::Parse("2001:db8::/32")->Contains(*IpAddr::Parse("2001:db8:1::5")));
}

struct SplitCase {
  std::string_view in, host, port, err;
  bool missingPort = false;  // the error is of the missing-port kind
};
class SplitTest : public testing::TestWithParam<SplitCase> {};
TEST_P(SplitTest, MatchesGoRules) {
  const auto& c = GetParam();
  auto r = SplitHostPort(c.in);
  // An empty err means success is expected, and then host and port are compared.
  if (!c.err.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    // Also checks rows that fail for other reasons, so no other error may pass as the missing-port
    // kind.
    EXPECT_EQ(r.error().Is(ErrMissingPort()), c.missingPort);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->host, c.host);
  EXPECT_EQ(r->port, c.port);
}
INSTANTIATE_TEST_SUITE_P(Table, SplitTest, testing::Values(
    SplitCase{"a:80", "a", "80", ""},
    SplitCase{"[::1]:80", "::1", "80", ""},
    SplitCase{"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},
    SplitCase{":80", "", "80", ""},
    SplitCase{"a:", "a", "", ""},
    SplitCase{"a", "", "", "address a: missing port in address", true},
    SplitCase{"::1:80", "", "", "address ::1:80: too many colons in address"},
    SplitCase{"[::1]", "", "", "address [::1]: missing port in address", true},
    SplitCase{"[a]b:80", "", "", "address [a]b:80: missing port in address", true},
    SplitCase{"[::1:80", "", "", "address [::1:80: missing ']' in address"},
    SplitCase{"a]:80", "", "", "address a]:80: unexpected ']' in address"}),
    [](const testing::TestParamInfo<SplitCase>& i) { return "case" + std::to_string(i.index); });

TEST(AddrPort, Text) {
  EXPECT_EQ(AddrPort::Parse("[2001:db8::1]:443")->String(), "[2001:db8::1]:443");
  EXPECT_EQ(AddrPort::Parse("1.2.3.4:0")->Port(), 0);
  EXPECT_FALSE(AddrPort::Parse("1.2.3.4:65536"));
  // Without brackets the host part would be "::1", whose colons make SplitHostPort fail.
  EXPECT_FALSE(AddrPort::Parse("::1:80"));
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "53"), "[fe80::1%eth0]:53");
}

}  // namespace
}  // namespace lunvo
