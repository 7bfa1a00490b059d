/*
 * Checks the settings helpers on in-memory values, with no adapter opened. Most tests run a table
 * of inputs through one function and compare either the parsed value or the error text, so the
 * wording of range and hardware address errors is fixed here too. The Sort and Equal tests
 * together pin down which fields count as sets, which keep their order and which are left out of
 * the comparison.
 */
#include "listener/tun/settings.h"

#include <gtest/gtest.h>

#include <functional>

namespace lunvo::listener::tun {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid prefix.
Prefix P(std::string_view s) { return *Prefix::Parse(s); }

TEST(TunSettings, SortOrdersSetsAndKeepsOrderedLists) {
  config::Tun t;
  t.DNSHijack = {"udp://any:53", "0.0.0.0:53"};
  t.Inet4Address = {P("198.18.0.1/30"), P("10.0.0.1/8"), P("10.0.0.0/8")};
  // ::/0 has the shortest prefix but still goes last, since the family is compared first.
  t.RouteAddress = {P("::/0"), P("1.0.0.0/24"), P("0.0.0.0/1")};
  t.IncludeUID = {1002, 1000};
  // This list and the two exclude lists below are given in descending order, so an unwanted sort
  // would show up as a swap.
  t.LoopbackAddress = {*IpAddr::Parse("10.7.0.2"), *IpAddr::Parse("10.7.0.1")};
  t.ExcludeSrcPort = {90, 80};
  t.ExcludeDstPortRange = {"9:10", "1:2"};
  Sort(t);
  EXPECT_EQ(t.DNSHijack, (std::vector<std::string>{"0.0.0.0:53", "udp://any:53"}));
  // Family, then prefix length, then address.
  EXPECT_EQ(t.Inet4Address, (std::vector<Prefix>{P("10.0.0.0/8"), P("10.0.0.1/8"), P("198.18.0.1/30")}));
  EXPECT_EQ(t.RouteAddress, (std::vector<Prefix>{P("0.0.0.0/1"), P("1.0.0.0/24"), P("::/0")}));
  EXPECT_EQ(t.IncludeUID, (std::vector<uint32_t>{1000, 1002}));
  EXPECT_EQ(t.LoopbackAddress[0].String(), "10.7.0.2");
  EXPECT_EQ(t.ExcludeSrcPort, (std::vector<uint16_t>{90, 80}));
  EXPECT_EQ(t.ExcludeDstPortRange, (std::vector<std::string>{"9:10", "1:2"}));
}

// Each case changes one field of a copy, so a wrong result points to that field by name.
TEST(TunSettings, EqualIgnoresOnlyLoopbackAndExcludePorts) {
  struct Case {
    const char* name;
    std::function<void(config::Tun&)> change;
    bool equal;
  };
  // A case marked false must set a value other than the one in base, or the two configurations
  // would stay equal and the case would fail.
  const Case cases[] = {
      {"loopback-address", [](config::Tun& t) { t.LoopbackAddress = {*IpAddr::Parse("10.7.0.1")}; }, true},
      {"exclude-src-port", [](config::Tun& t) { t.ExcludeSrcPort = {53}; }, true},
      {"exclude-src-port-range", [](config::Tun& t) { t.ExcludeSrcPortRange = {"1:2"}; }, true},
      {"exclude-dst-port", [](config::Tun& t) { t.ExcludeDstPort = {53}; }, true},
      {"exclude-dst-port-range", [](config::Tun& t) { t.ExcludeDstPortRange = {"1:2"}; }, true},
      {"device", [](config::Tun& t) { t.Device = "x"; }, false},
      {"stack", [](config::Tun& t) { t.Stack = constant::TUNStack::Mixed; }, false},
      {"dns-hijack", [](config::Tun& t) { t.DNSHijack = {"1.1.1.1:53"}; }, false},
      {"mtu", [](config::Tun& t) { t.MTU = 1500; }, false},
      {"inet4-address prefix length", [](config::Tun& t) { t.Inet4Address = {P("198.18.0.1/16")}; }, false},
      {"include-uid", [](config::Tun& t) { t.IncludeUID = {1}; }, false},
      {"exclude-uid-range", [](config::Tun& t) { t.ExcludeUIDRange = {"1:2"}; }, false},
      {"include-mac-address", [](config::Tun& t) { t.IncludeMACAddress = {"00:11:22:33:44:55"}; }, false},
      {"udp-timeout", [](config::Tun& t) { t.UDPTimeout = 1; }, false},
      {"file-descriptor", [](config::Tun& t) { t.FileDescriptor = 3; }, false},
      {"inet6-route-exclude-address", [](config::Tun& t) { t.Inet6RouteExcludeAddress = {P("fc00::/7")}; }, false},
      {"sendmsgx", [](config::Tun& t) { t.SendMsgX = true; }, false},
  };
  config::Tun base;
  base.Inet4Address = {P("198.18.0.1/30")};
  for (const auto& c : cases) {
    config::Tun other = base;
    c.change(other);
    EXPECT_EQ(Equal(base, other), c.equal) << c.name;
    // Compared in both directions, as equality must be symmetric.
    EXPECT_EQ(Equal(other, base), c.equal) << c.name;
  }
  EXPECT_TRUE(Equal(base, base));
}

TEST(TunSettings, RangeTexts) {
  struct Case {
    std::string text;
    int bits;
    std::optional<Range> want;
    std::string err;
  };
  // The accepted rows mix bases: 0x10 and 0o20 are both 16, 010 is 8 and 0b11 is 3. That third row
  // also shows that a start above the end is accepted. At each width the largest value passes and
  // the next is refused: 4294967295 for 32 bits, 65535 for 16.
  const Case cases[] = {
      {"1000:2000", 32, Range{1000, 2000}, ""},
      {"0x10:0o20", 32, Range{16, 16}, ""},
      {"010:0b11", 32, Range{8, 3}, ""},
      {"0:4294967295", 32, Range{0, 4294967295u}, ""},
      {"1000", 32, std::nullopt, "missing ':' in range: 1000"},
      {"1000:", 32, std::nullopt, "missing range end: 1000:"},
      {":1000", 32, std::nullopt, "missing range start: :1000"},
      {"a:1", 32, std::nullopt, "parse range start: parsing \"a\": invalid syntax"},
      {"1:0x", 32, std::nullopt, "parse range end: parsing \"0x\": invalid syntax"},
      {"1:09", 32, std::nullopt, "parse range end: parsing \"09\": invalid syntax"},
      {"1:4294967296", 32, std::nullopt, "parse range end: parsing \"4294967296\": value out of range"},
      {"1:65535", 16, Range{1, 65535}, ""},
      {"1:65536", 16, std::nullopt, "parse range end: parsing \"65536\": value out of range"},
      {"70000:1", 16, std::nullopt, "parse range start: parsing \"70000\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.text, c.bits);
    if (c.want) {
      // ASSERT leaves the test at once, which keeps the dereference below from running on a failed
      // result.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.err) << c.text;
    }
  }
}

TEST(TunSettings, MergeRangesPutsSinglesFirstAndNamesTheList) {
  // 7 before 5 shows that singles keep the order they came in; they are neither sorted nor merged
  // with the ranges.
  auto r = MergeRanges({7, 5}, {"10:20"}, "parse include_uid_range", 32);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<Range>{{7, 7}, {5, 5}, {10, 20}}));
  // The first text is valid, but the second makes the whole call fail, and the message starts with
  // the given list name.
  auto bad = MergeRanges({}, {"1:2", "1000"}, "parse include_uid_range", 32);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse include_uid_range: missing ':' in range: 1000");
}

TEST(TunSettings, HardwareAddresses) {
  struct Case {
    std::string text;
    // An empty vector can stand for refusal because an accepted address has at least 6 bytes.
    HardwareAddr want;  // empty: refused
  };
  // The refused rows fail at different checks: five bytes make 14 characters and pass the length
  // test but not the byte count, "0g" is not hex, a hyphen follows a colon, and the 13 characters
  // of the short dot form and the empty text fall below the minimum length.
  const Case cases[] = {
      {"00:00:5e:00:53:01", {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01}},
      {"00-00-5E-00-53-01", {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01}},
      {"0000.5e00.5301", {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01}},
      {"02:00:5e:10:00:00:00:01", {0x02, 0x00, 0x5e, 0x10, 0x00, 0x00, 0x00, 0x01}},
      {"00:00:5e:00:53", {}},
      {"00:00:5e:00:53:0g", {}},
      {"00:00-5e:00:53:01", {}},
      {"0000.5e00.530", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = ParseMAC(c.text);
    if (!c.want.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), "address " + c.text + ": invalid MAC address");
    }
  }
}

TEST(TunSettings, DnsHijackEntries) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  };
  // The last two rows are refused for different reasons: one has no port, the other has a host
  // name where an address is needed.
  const Case cases[] = {
      {"udp://any:53", "0.0.0.0:53"},
      {"any:53", "0.0.0.0:53"},
      {"0.0.0.0:53", "0.0.0.0:53"},
      {"tcp://192.0.2.53:53", "192.0.2.53:53"},
      {"192.0.2.53:5353", "192.0.2.53:5353"},
      {"[2001:db8::53]:53", "[2001:db8::53]:53"},
      {"192.0.2.53", ""},
      {"example.com:53", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseDnsHijack(c.text);
    if (!c.want.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->String(), c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Just the shared prefix is checked, since the rest of the message depends on which step
      // failed.
      EXPECT_TRUE(r.error().message().starts_with("parse dns-hijack url error: ")) << r.error().message();
    }
  }
  // The cause stays inspectable behind the wrapping.
  auto noPort = ParseDnsHijack("192.0.2.53");
  ASSERT_FALSE(noPort);
  // Matches through the wrapped cause, so callers can test for a missing port without comparing
  // message text.
  EXPECT_TRUE(noPort.error().Is(ErrMissingPort()));
}

TEST(TunSettings, AdapterDnsAddressIsHijackedOnPort53) {
  config::Tun t;
  // Port 5353 is kept for a configured entry, while the adapter's own addresses get port 53.
  t.DNSHijack = {"192.0.2.53:5353"};
  t.Inet4Address = {P("198.18.0.1/30")};
  t.Inet6Address = {P("fdfe:dcba:9876::1/126")};
  auto plan = PlanDns(t);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->DnsServerIp, (std::vector<std::string>{"198.18.0.2", "fdfe:dcba:9876::2"}));
  std::vector<std::string> hijack;
  for (const auto& a : plan->Hijack) hijack.push_back(a.String());
  // Configured entries come first, then the IPv4 and IPv6 adapter addresses. The IPv6 address
  // gains brackets once it is joined with a port, unlike in DnsServerIp.
  EXPECT_EQ(hijack, (std::vector<std::string>{"192.0.2.53:5353", "198.18.0.2:53", "[fdfe:dcba:9876::2]:53"}));
  // An entry without a port fails the plan even though both adapter prefixes are still usable.
  t.DNSHijack = {"udp://192.0.2.53"};
  EXPECT_FALSE(PlanDns(t));
}

TEST(TunSettings, AddressText) {
  config::Tun t;
  t.Inet4Address = {P("198.18.0.1/30"), P("10.9.0.1/24")};
  t.AutoRoute = true;
  t.Stack = constant::TUNStack::System;
  // The MTU was not set, so the default appears; an empty address list prints as [].
  EXPECT_EQ(AddressText(t, "Ulvi"),
            "Ulvi([198.18.0.1/30 10.9.0.1/24],[]), mtu: 9000, auto route: true, auto redir: false, ip stack: System");
  t.MTU = 1500;
  // A descriptor above 0 adds the fd part right after the name.
  t.FileDescriptor = 7;
  t.AutoRoute = false;
  t.Stack = constant::TUNStack::Mixed;
  EXPECT_EQ(AddressText(t, "tun0"),
            "tun0(fd=7)([198.18.0.1/30 10.9.0.1/24],[]), mtu: 1500, auto route: false, auto redir: false, ip stack: "
            "Mixed");
}

}  // namespace
}  // namespace lunvo::listener::tun
