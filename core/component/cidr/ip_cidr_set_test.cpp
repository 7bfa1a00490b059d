/*
 * Tests the range set in both directions: prefixes are added, merged and looked up, and the binary
 * form is written, read back or refused. Lookups and bad binary inputs are tables run through
 * parameterised tests, where the case name becomes part of the test name. The binary helpers write
 * headers and records by hand, which allows counts and orders that a merged set would not produce.
 */
#include "component/cidr/ip_cidr_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lunvo::component::cidr {
namespace {

// The parse result is dereferenced unchecked, so pass only well-formed addresses.
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

IpCidrSet merged(std::vector<std::string> cidrs) {
  IpCidrSet s;
  // EXPECT is used because ASSERT does a plain return on failure, which does not compile in a
  // function that returns a value.
  for (const auto& c : cidrs) EXPECT_TRUE(s.AddIpCidrForString(c)) << c;
  EXPECT_TRUE(s.Merge());
  return s;
}

struct ContainCase {
  // Used as the test name, so it must be unique within the table and hold only letters, digits and
  // underscores.
  std::string name;
  std::vector<std::string> cidrs;
  std::string addr;
  bool contained;
};

class ContainTest : public testing::TestWithParam<ContainCase> {};

TEST_P(ContainTest, MatchesTable) {
  const auto& c = GetParam();
  auto s = merged(c.cidrs);
  EXPECT_EQ(s.IsContain(ip(c.addr)), c.contained);
  // Each case has at least one prefix, so MatchIp's shortcut for an empty set does not apply and
  // both calls must agree.
  EXPECT_EQ(s.MatchIp(ip(c.addr)), c.contained);
}

INSTANTIATE_TEST_SUITE_P(
    Cidr, ContainTest,
    testing::Values(
        ContainCase{"halves_joined_inside", {"10.0.0.0/25", "10.0.0.128/25"}, "10.0.0.200", true},
        ContainCase{"halves_joined_outside", {"10.0.0.0/25", "10.0.0.128/25"}, "10.0.1.0", false},
        ContainCase{"host_bits_cleared_low", {"192.168.1.77/24"}, "192.168.1.0", true},
        ContainCase{"host_bits_cleared_high", {"192.168.1.77/24"}, "192.168.1.255", true},
        ContainCase{"v4_prefix_not_mapped_v6", {"10.0.0.0/8"}, "::ffff:10.0.0.1", false},
        ContainCase{"v6_all_not_v4", {"::/0"}, "10.0.0.1", false},
        ContainCase{"v6_all_holds_v6", {"::/0"}, "2001:db8::1", true},
        ContainCase{"zone_ignored", {"fe80::/64"}, "fe80::1%eth0", true},
        ContainCase{"below_first_range", {"10.0.0.0/8"}, "9.255.255.255", false},
        ContainCase{"between_ranges", {"10.0.0.0/8", "12.0.0.0/8"}, "11.1.1.1", false},
        ContainCase{"second_of_many", {"12.0.0.0/8", "10.0.0.0/8", "2001:db8::/32"}, "12.3.4.5", true},
        ContainCase{"v6_after_v4_ranges", {"12.0.0.0/8", "2001:db8::/32"}, "2001:db8:1::", true},
        ContainCase{"v4_last_address", {"255.255.255.0/24"}, "255.255.255.255", true},
        ContainCase{"nested_prefix", {"10.0.0.0/8", "10.1.0.0/16"}, "10.200.0.1", true}),
    [](const auto& info) { return info.param.name; });

TEST(IpCidrSet, MergeJoinsOverlappingAndAdjacentRanges) {
  auto s = merged({"10.0.0.128/25", "10.0.0.0/25", "10.0.1.0/24", "10.0.0.5/32", "10.0.3.0/24",
                   "255.255.255.255/32", "::/128", "::1/128"});
  std::vector<IpRange> want = {
      {ip("10.0.0.0"), ip("10.0.1.255")},
      {ip("10.0.3.0"), ip("10.0.3.255")},
      {ip("255.255.255.255"), ip("255.255.255.255")},
      {ip("::"), ip("::1")},
  };
  EXPECT_EQ(s.Ranges(), want);
}

TEST(IpCidrSet, EmptyOrAbsentSetMatchesNothing) {
  IpCidrSet s;
  // Merging an empty list succeeds.
  ASSERT_TRUE(s.Merge());
  EXPECT_FALSE(s.MatchIp(ip("1.2.3.4")));
  EXPECT_FALSE(MatchIp(nullptr, ip("1.2.3.4")));
  auto one = merged({"1.2.3.0/24"});
  EXPECT_TRUE(MatchIp(&one, ip("1.2.3.4")));
  // A default IpAddr is not valid, and IsContain answers false before it searches.
  EXPECT_FALSE(one.IsContain(IpAddr()));
}

TEST(IpCidrSet, BadInputAddsNothing) {
  IpCidrSet s;
  EXPECT_FALSE(s.AddIpCidrForString("10.0.0.0"));
  EXPECT_FALSE(s.AddIpCidrForString("10.0.0.0/33"));
  EXPECT_FALSE(s.AddIpCidrForString("banana/8"));
  // Building the Prefix directly goes round the parser, so this reaches AddIpCidr's own validity
  // check with a length above 32.
  auto r = s.AddIpCidr(Prefix(ip("10.0.0.0"), 40));
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start, so the test does not depend on how the bad
  // prefix is printed.
  EXPECT_EQ(r.error().message().rfind("not valid ipcidr range: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(s.Ranges().empty());
}

TEST(IpCidrSet, MergeRefusesInvalidRangeAndKeepsList) {
  // The constructor accepts the backwards range as it is. The valid range is second but has the
  // lower start, so the check of the first element below would also notice a list that was sorted
  // before the failure.
  IpCidrSet s({{ip("10.0.0.9"), ip("10.0.0.1")}, {ip("1.0.0.0"), ip("1.0.0.1")}});
  EXPECT_FALSE(s.Merge());
  EXPECT_EQ(s.Ranges().size(), 2u);
  EXPECT_EQ(s.Ranges()[0].first, ip("10.0.0.9"));
}

// Takes a signed count so that negative ones can be written: -1 becomes eight 0xff bytes after the
// version byte.
std::vector<uint8_t> header(int64_t n) {
  std::vector<uint8_t> b = {1};
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(uint64_t(n) >> (i * 8)));
  return b;
}
void addAddr(std::vector<uint8_t>& b, std::string_view a) {
  const IpAddr wide = ip(a).As16();
  auto bytes = wide.Bytes();
  b.insert(b.end(), bytes.begin(), bytes.end());
}

TEST(IpCidrSet, BinaryRoundTrip) {
  auto s = merged({"1.2.3.0/24", "10.0.0.0/8", "2001:db8::/32", "::1/128"});
  auto bin = s.MarshalBinary();
  bin.push_back(0xAB);  // whatever follows stays for the next reader
  std::span<const uint8_t> in(bin);
  auto back = ReadIpCidrSet(in);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back)->Ranges(), s.Ranges());
  // The reader must have moved the span past its own bytes and no further.
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0], 0xAB);
  // IPv4 ends are written as mapped IPv6 addresses, so this checks that reading turned them back.
  EXPECT_TRUE((*back)->Ranges()[0].first.Is4());
  EXPECT_TRUE((*back)->MatchIp(ip("10.9.9.9")));
  EXPECT_FALSE((*back)->MatchIp(ip("11.0.0.0")));
}

TEST(IpCidrSet, MappedRangeReadsBackAsIpv4) {
  // Here the input itself is spelled as mapped IPv6, yet the result is plain IPv4: the binary form
  // cannot tell the two apart.
  auto b = header(1);
  addAddr(b, "::ffff:1.2.3.0");
  addAddr(b, "::ffff:1.2.3.255");
  std::span<const uint8_t> in(b);
  auto s = ReadIpCidrSet(in);
  ASSERT_TRUE(s);
  std::vector<IpRange> want = {{ip("1.2.3.0"), ip("1.2.3.255")}};
  EXPECT_EQ((*s)->Ranges(), want);
  EXPECT_TRUE((*s)->Ranges()[0].first.Is4());
}

struct BadBinCase {
  std::string name;
  std::vector<uint8_t> bytes;
  std::string error;
};

// The count is separate from the list, so a header can promise more ranges than follow it.
std::vector<uint8_t> withRanges(int64_t n, std::vector<std::pair<std::string, std::string>> rs) {
  auto b = header(n);
  for (auto& [f, l] : rs) {
    addAddr(b, f);
    addAddr(b, l);
  }
  return b;
}

class BadBinTest : public testing::TestWithParam<BadBinCase> {};

TEST_P(BadBinTest, Fails) {
  const auto& c = GetParam();
  std::span<const uint8_t> in(c.bytes);
  auto s = ReadIpCidrSet(in);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cidr, BadBinTest,
    testing::Values(
        BadBinCase{"empty", {}, "EOF"},
        BadBinCase{"version_2", {2, 0, 0, 0, 0, 0, 0, 0, 1}, "version is invalid"},
        BadBinCase{"count_zero", header(0), "length is invalid"},
        BadBinCase{"count_negative", header(-1), "length is invalid"},
        BadBinCase{"header_cut", {1, 0, 0}, "length is invalid"},
        BadBinCase{"huge_count_few_bytes", withRanges(INT64_MAX, {{"1.0.0.0", "1.0.0.1"}}), "length is invalid"},
        BadBinCase{"second_range_missing", withRanges(2, {{"1.0.0.0", "1.0.0.1"}}), "length is invalid"},
        BadBinCase{"start_above_end", withRanges(1, {{"1.0.0.9", "1.0.0.1"}}), "not valid ipcidr range: 1.0.0.9-1.0.0.1"},
        BadBinCase{"mixed_families", withRanges(1, {{"1.0.0.0", "2001:db8::"}}), "not valid ipcidr range: 1.0.0.0-2001:db8::"},
        BadBinCase{"descending", withRanges(2, {{"5.0.0.0", "5.0.0.1"}, {"1.0.0.0", "1.0.0.1"}}),
                   "ipcidr ranges are not in ascending order: 1.0.0.0"},
        BadBinCase{"overlapping", withRanges(2, {{"1.0.0.0", "1.0.0.9"}, {"1.0.0.5", "1.0.0.20"}}),
                   "ipcidr ranges are not in ascending order: 1.0.0.5"},
        BadBinCase{"v6_before_v4", withRanges(2, {{"2001:db8::", "2001:db8::1"}, {"1.0.0.0", "1.0.0.1"}}),
                   "ipcidr ranges are not in ascending order: 1.0.0.0"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::component::cidr
