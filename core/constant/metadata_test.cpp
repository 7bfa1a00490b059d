// Metadata: text forms, destination setters, swap and copies.

#include "constant/metadata.h"
#include "constant/metadata_fixture_test.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>  // records are compared through their JSON form

namespace lunvo::constant {
namespace {

using metadata_fixture::filledRecord;
using metadata_fixture::ip;

// A destination and the two texts it must give: String() without the port, RemoteAddress() with
// it.
struct DestinationCase {
  std::string_view name;
  std::string host;
  std::string dst_ip;  // "" = unset
  uint16_t port;
  std::string_view string;
  std::string_view remote;
};

class DestinationTextTest : public testing::TestWithParam<DestinationCase> {};

TEST_P(DestinationTextTest, StringAndRemoteAddress) {
  const auto& c = GetParam();
  Metadata m;
  m.Host = c.host;
  // With an empty text DstIP stays unset, so String() can reach "<nil>" when Host is empty too.
  if (!c.dst_ip.empty()) m.DstIP = ip(c.dst_ip);
  m.DstPort = c.port;
  EXPECT_EQ(m.String(), c.string);
  EXPECT_EQ(m.RemoteAddress(), c.remote);
}

// The name_wins_over_ip row sets both fields, so only the order of checks in String() decides. The
// last row shows that brackets depend on a colon in the host and not on a valid IPv6 address:
// "a:b" with port 1 gives "[a:b]:1".
INSTANTIATE_TEST_SUITE_P(
    Metadata, DestinationTextTest,
    testing::Values(DestinationCase{"nothing_set", "", "", 0, "<nil>", "<nil>:0"},
                    DestinationCase{"name_wins_over_ip", "server1", "1.2.3.4", 443, "server1", "server1:443"},
                    DestinationCase{"ipv4", "", "1.2.3.4", 80, "1.2.3.4", "1.2.3.4:80"},
                    DestinationCase{"ipv6_bracketed", "", "2001:db8::1", 53, "2001:db8::1", "[2001:db8::1]:53"},
                    DestinationCase{"ipv6_zone", "", "fe80::1%eth0", 53, "fe80::1%eth0", "[fe80::1%eth0]:53"},
                    DestinationCase{"host_with_colon", "a:b", "", 1, "a:b", "[a:b]:1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The source has no "<nil>" form: an unset SrcIP prints as "invalid IP". The same port is then
// joined to an IPv4 and an IPv6 address, and only the latter gets brackets.
TEST(MetadataTest, SourceAddress) {
  Metadata m;
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  m.SrcIP = ip("10.0.0.2");
  m.SrcPort = 5000;
  EXPECT_EQ(m.SourceAddress(), "10.0.0.2:5000");
  m.SrcIP = ip("::1");
  EXPECT_EQ(m.SourceAddress(), "[::1]:5000");
}

struct DetailCase {
  std::string_view name;
  Type type;
  std::string process;
  uint32_t uid;
  std::string_view want;
};

class SourceDetailTest : public testing::TestWithParam<DetailCase> {};

// The source address is the same for each row, so the expected texts differ only through type,
// process and uid.
TEST_P(SourceDetailTest, MatchesLogForm) {
  const auto& c = GetParam();
  Metadata m;
  m.Type = c.type;
  m.SrcIP = ip("10.0.0.2");
  m.SrcPort = 5000;
  m.Process = c.process;
  m.Uid = c.uid;
  EXPECT_EQ(m.SourceDetail(), c.want);
}

// A uid of 0 counts as unknown, which is why process_only prints no uid part. The Inner row fills
// in process and uid to show that SourceDetail returns before it looks at them.
INSTANTIATE_TEST_SUITE_P(
    Metadata, SourceDetailTest,
    testing::Values(DetailCase{"process_and_uid", Type::HTTP, "curl", 1000, "10.0.0.2:5000(curl, uid=1000)"},
                    DetailCase{"process_only", Type::Socks5, "curl", 0, "10.0.0.2:5000(curl)"},
                    DetailCase{"uid_only", Type::Tun, "", 1000, "10.0.0.2:5000(uid=1000)"},
                    DetailCase{"neither", Type::HTTP, "", 0, "10.0.0.2:5000"},
                    DetailCase{"inner_ignores_the_rest", Type::Inner, "curl", 1000, "orvane"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every row starts from the same filled destination, so rows that must fail can show that
// nothing changed.
struct SetAddressCase {
  std::string_view name;
  std::string_view input;
  std::optional<std::string_view> error;  // set: must fail with this text and change nothing
  std::string host;
  std::string dst_ip;  // "" = unset
  uint16_t port;
};

class SetRemoteAddressTest : public testing::TestWithParam<SetAddressCase> {};

TEST_P(SetRemoteAddressTest, FillsDestination) {
  const auto& c = GetParam();
  Metadata m;
  m.Host = "old.example";
  m.DstIP = ip("9.9.9.9");
  m.DstPort = 1;
  auto r = m.SetRemoteAddress(c.input);
  if (c.error) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), *c.error);
    EXPECT_EQ(m.Host, "old.example");
    EXPECT_EQ(m.DstIP, ip("9.9.9.9"));
    EXPECT_EQ(m.DstPort, 1);
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(m.Host, c.host);
  EXPECT_EQ(m.DstIP, c.dst_ip.empty() ? IpAddr() : ip(c.dst_ip));
  EXPECT_EQ(m.DstPort, c.port);
}

// Port rows follow parsePort: 70000 does not fit in 16 bits, "+80" fails because std::from_chars
// takes no plus sign, and "0443" is read as decimal 443. A bad port still counts as success; only
// text that cannot be split into host and port is an error. For error rows the last three values
// are not read, since the test compares with the starting destination instead.
INSTANTIATE_TEST_SUITE_P(
    Metadata, SetRemoteAddressTest,
    testing::Values(
        SetAddressCase{"ipv4", "1.2.3.4:443", std::nullopt, "", "1.2.3.4", 443},
        SetAddressCase{"mapped_ipv6_becomes_ipv4", "[::ffff:1.2.3.4]:80", std::nullopt, "", "1.2.3.4", 80},
        SetAddressCase{"ipv6_zone", "[fe80::1%eth0]:53", std::nullopt, "", "fe80::1%eth0", 53},
        SetAddressCase{"name_unsets_ip", "server1:8080", std::nullopt, "server1", "", 8080},
        SetAddressCase{"bad_port_is_zero", "server1:abc", std::nullopt, "server1", "", 0},
        SetAddressCase{"port_above_16_bits_is_zero", "server1:70000", std::nullopt, "server1", "", 0},
        SetAddressCase{"signed_port_is_zero", "server1:+80", std::nullopt, "server1", "", 0},
        SetAddressCase{"empty_port_is_zero", "server1:", std::nullopt, "server1", "", 0},
        SetAddressCase{"leading_zeros", "server1:0443", std::nullopt, "server1", "", 443},
        SetAddressCase{"missing_port", "server1", "address server1: missing port in address", "", "", 0},
        SetAddressCase{"too_many_colons", "::1:80", "address ::1:80: too many colons in address", "", "", 0},
        SetAddressCase{"missing_bracket", "[::1:80", "address [::1:80: missing ']' in address", "", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives each test a fresh record with host, IP and port all set, so a test can tell which of the
// three a call replaced and which it left alone.
class SetRemoteAddrTest : public testing::Test {
protected:
  void SetUp() override {
    m.Host = "old.example";
    m.DstIP = ip("9.9.9.9");
    m.DstPort = 1;
  }
  Metadata m;
};

TEST_F(SetRemoteAddrTest, AbsentAddressChangesNothing) {
  ASSERT_TRUE(m.SetRemoteAddr(nullptr).has_value());
  EXPECT_EQ(m.Host, "old.example");
  EXPECT_EQ(m.DstIP, ip("9.9.9.9"));
  EXPECT_EQ(m.DstPort, 1);
}

// The IP-and-port path writes DstIP and DstPort only. The mapped input must come out as plain
// IPv4, or later comparisons with an IPv4 address would not match.
TEST_F(SetRemoteAddrTest, IpAddressKeepsHostAndUnmaps) {
  ASSERT_TRUE(m.SetRemoteAddr(Addr::Tcp(AddrPort(ip("::ffff:5.6.7.8"), 8080))).has_value());
  EXPECT_EQ(m.Host, "old.example");
  EXPECT_TRUE(m.DstIP.Is4());
  EXPECT_EQ(m.DstIP, ip("5.6.7.8"));
  EXPECT_EQ(m.DstPort, 8080);
}

// The mirror case: a domain address replaces the host and port, and the old IP remains beside the
// new name.
TEST_F(SetRemoteAddrTest, DomainSocketAddressSetsHostAndKeepsIp) {
  ASSERT_TRUE(m.SetRemoteAddr(Addr::Socks("example.com", 443)).has_value());
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstIP, ip("9.9.9.9"));
  EXPECT_EQ(m.DstPort, 443);
}

TEST_F(SetRemoteAddrTest, PortZeroFallsThroughToTextForm) {
  // The text path empties Host, which the IP-and-port path would have kept.
  ASSERT_TRUE(m.SetRemoteAddr(Addr::Udp(AddrPort(ip("1.2.3.4"), 0))).has_value());
  EXPECT_EQ(m.Host, "");
  EXPECT_EQ(m.DstIP, ip("1.2.3.4"));
  EXPECT_EQ(m.DstPort, 0);

  // Continues from the record left by the first call, where DstIP is 1.2.3.4. Its being unset
  // afterwards shows that the domain also went through the text path, since the domain-and-port
  // path keeps the IP.
  ASSERT_TRUE(m.SetRemoteAddr(Addr::Socks("example.com", 0)).has_value());
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_EQ(m.DstPort, 0);
}

// The outer text has no port and would fail on its own, so success can only come from the raw
// address. Host survives because the raw address takes the IP-and-port path.
TEST_F(SetRemoteAddrTest, RawAddressWins) {
  Addr custom = Addr::Text("custom", "not an address")
                    .WithRaw(std::make_shared<const Addr>(Addr::Tcp(AddrPort(ip("1.2.3.4"), 80))));
  ASSERT_TRUE(m.SetRemoteAddr(custom).has_value());
  EXPECT_EQ(m.DstIP, ip("1.2.3.4"));
  EXPECT_EQ(m.DstPort, 80);
  EXPECT_EQ(m.Host, "old.example");
}

// The raw text "nonsense" cannot be split, so the inner call fails without touching the record and
// the outer domain address is used. The old IP staying in place shows that the outer address took
// the domain path and not the text path.
TEST_F(SetRemoteAddrTest, FailingRawAddressFallsBackToTheOuterOne) {
  Addr outer = Addr::Socks("example.com", 443).WithRaw(std::make_shared<const Addr>(Addr::Text("pipe", "nonsense")));
  ASSERT_TRUE(m.SetRemoteAddr(outer).has_value());
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstIP, ip("9.9.9.9"));
  EXPECT_EQ(m.DstPort, 443);
}

TEST_F(SetRemoteAddrTest, UnsplittableTextFailsAndChangesNothing) {
  auto r = m.SetRemoteAddr(Addr::Text("pipe", "nonsense"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "address nonsense: missing port in address");
  // An IP address object without an IP but with a port also ends in the text path.
  ASSERT_FALSE(m.SetRemoteAddr(Addr::Tcp(AddrPort(IpAddr(), 80))).has_value());
  // These checks cover both failed calls above, as neither may leave a partial change behind.
  EXPECT_EQ(m.Host, "old.example");
  EXPECT_EQ(m.DstIP, ip("9.9.9.9"));
  EXPECT_EQ(m.DstPort, 1);
}

// Walks one record through each condition of UDPAddr: the wrong network, a usable destination, a
// mapped address, and a name without an IP.
TEST(MetadataTest, UDPAddrOnlyForResolvedUdp) {
  Metadata m;
  m.DstIP = ip("1.2.3.4");
  m.DstPort = 53;
  EXPECT_FALSE(m.UDPAddr().has_value()) << "tcp record";

  m.NetWork = NetWork::UDP;
  auto a = m.UDPAddr();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Network(), "udp");
  EXPECT_EQ(a->String(), "1.2.3.4:53");

  m.DstIP = ip("::ffff:1.2.3.4");
  ASSERT_TRUE(m.UDPAddr().has_value());
  // The address is built through AddrPort(), which unmaps, so a UDP socket address never carries
  // the mapped form.
  EXPECT_TRUE(m.UDPAddr()->Ip().Is4());

  // A host name alone is not enough, because UDPAddr does not resolve names.
  m.DstIP = IpAddr();
  m.Host = "example.com";
  EXPECT_FALSE(m.UDPAddr().has_value()) << "udp record with only a name";
}

TEST(MetadataTest, AddrPortUnmapsAndKeepsUnset) {
  Metadata m;
  m.DstPort = 7;
  // An unset IP must pass through unmapping and still be unset, with the port kept.
  EXPECT_FALSE(m.AddrPort().Addr().IsValid());
  EXPECT_EQ(m.AddrPort().Port(), 7);
  m.DstIP = ip("::ffff:10.1.2.3");
  EXPECT_EQ(m.AddrPort(), AddrPort(ip("10.1.2.3"), 7));
}

// Valid needs a host or an IP, while Resolved needs the IP; the steps below add and remove them in
// turn.
TEST(MetadataTest, ValidResolvedAndRuleHost) {
  Metadata m;
  EXPECT_FALSE(m.Valid());
  EXPECT_FALSE(m.Resolved());
  m.Host = "example.com";
  EXPECT_TRUE(m.Valid());
  EXPECT_FALSE(m.Resolved());
  EXPECT_EQ(m.RuleHost(), "example.com");
  // Host is still set here, so this shows that the sniffed name takes precedence for rules.
  m.SniffHost = "sniffed.example";
  EXPECT_EQ(m.RuleHost(), "sniffed.example");
  // Valid ignores SniffHost, so after this the record counts as valid only through DstIP.
  m.Host.clear();
  m.DstIP = ip("1.2.3.4");
  EXPECT_TRUE(m.Valid());
  EXPECT_TRUE(m.Resolved());
}

// The fixture gives source and destination different values in every swapped pair, so a pair left
// out of the swap would be noticed.
TEST(MetadataTest, SwapSrcDstExchangesOnlyTheSourceAndDestinationFacts) {
  const Metadata original = filledRecord();
  Metadata m = original;
  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP, original.DstIP);
  EXPECT_EQ(m.DstIP, original.SrcIP);
  EXPECT_EQ(m.SrcPort, original.DstPort);
  EXPECT_EQ(m.DstPort, original.SrcPort);
  EXPECT_EQ(m.SrcIPASN, original.DstIPASN);
  EXPECT_EQ(m.DstIPASN, original.SrcIPASN);
  EXPECT_EQ(m.SrcGeoIP, original.DstGeoIP);
  EXPECT_EQ(m.DstGeoIP, original.SrcGeoIP);
  EXPECT_EQ(m.Host, original.Host);
  EXPECT_EQ(m.InIP, original.InIP);
  EXPECT_EQ(m.InPort, original.InPort);
  EXPECT_EQ(m.Process, original.Process);
  EXPECT_EQ(m.Uid, original.Uid);
  m.SwapSrcDst();
  // Comparing the JSON also covers fields not checked one by one above, though not the raw
  // addresses, which are never written.
  EXPECT_EQ(m.ToJSON(), original.ToJSON()) << "swapping twice must restore the record";
}

TEST(MetadataTest, CloneIsAnIndependentFullCopy) {
  auto m = std::make_shared<Metadata>(filledRecord());
  auto copy = m->Clone();
  ASSERT_NE(copy.get(), m.get());
  EXPECT_EQ(copy->ToJSON(), m->ToJSON());
  // Pointer equality: the clone shares the address object and copies only the pointer to it, which
  // is fine because the object is const.
  EXPECT_EQ(copy->RawSrcAddr, m->RawSrcAddr);
  copy->Host = "other.example";
  // The list is held by value inside the optional, so growing the clone's copy must leave the
  // original with its two codes.
  copy->DstGeoIP->push_back("mx");
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->DstGeoIP->size(), 2u);
}

struct PureCase {
  std::string_view name;
  DNSMode mode;
  bool with_ip;
  // True when Pure must return a new record, false when it must hand back the same pointer.
  bool copies;
};

class PureTest : public testing::TestWithParam<PureCase> {};

TEST_P(PureTest, CopiesOnlyMappedDestinationsWithAnIp) {
  const auto& c = GetParam();
  auto m = std::make_shared<Metadata>();
  m->DNSMode = c.mode;
  m->Host = "example.com";
  m->DstPort = 443;
  if (c.with_ip) m->DstIP = ip("1.2.3.4");
  auto pure = Pure(m);
  ASSERT_TRUE(pure);
  // Checked for every row, because clearing the host on the shared record would also change it for
  // its other holders.
  EXPECT_EQ(m->Host, "example.com") << "the record Pure was called on keeps its host";
  if (!c.copies) {
    EXPECT_EQ(pure.get(), m.get());
    return;
  }
  EXPECT_NE(pure.get(), m.get());
  EXPECT_EQ(pure->Host, "");
  EXPECT_EQ(pure->DstIP, m->DstIP);
  EXPECT_EQ(pure->DstPort, 443);
  // With Host empty, String() falls through to DstIP, so the outbound is given the IP instead of
  // example.com.
  EXPECT_EQ(pure->RemoteAddress(), "1.2.3.4:443");
}

// Both conditions are needed: the row without an IP keeps its name because nothing else would be
// left to dial, and the normal and fake-ip rows keep theirs although an IP is set.
INSTANTIATE_TEST_SUITE_P(Metadata, PureTest,
                         testing::Values(PureCase{"redir_host_with_ip", DNSMode::Mapping, true, true},
                                         PureCase{"hosts_with_ip", DNSMode::Hosts, true, true},
                                         PureCase{"redir_host_without_ip", DNSMode::Mapping, false, false},
                                         PureCase{"normal", DNSMode::Normal, true, false},
                                         PureCase{"fake_ip", DNSMode::FakeIP, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pure tests the pointer before reading the mode, so null comes back as null.
TEST(MetadataTest, PureOfNothingIsNothing) { EXPECT_EQ(Pure(nullptr), nullptr); }

}  // namespace
}  // namespace lunvo::constant
