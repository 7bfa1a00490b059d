#include "adapter/inbound/inbound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/testing/testing.h"
#include "transport/socks5/socks5.h"

namespace lunvo::adapter::inbound {
namespace {

using common::base::testing::InertConn;

// Dereferences the parse result unchecked, so it is meant for valid literals; an empty string
// stands for an unset address in the tables and must not be passed here.
IpAddr ip(const char* s) { return *IpAddr::Parse(s); }

// Writes a type 3 target: the type, a one-byte length, the name, then the port with its high byte
// first. The length byte limits the host to 255 characters.
std::vector<uint8_t> domainTarget(const std::string& host, uint16_t port) {
  std::vector<uint8_t> b{3, uint8_t(host.size())};
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  return b;
}

// A SOCKS-form target as the servers whose handshakes carry that form hand it on: decoded by
// transport/socks5's codec (nothing for a form it refuses), then recorded.
constant::MetadataPtr recordOfSocksForm(const std::vector<uint8_t>& target) {
  return parseAddr(transport::socks5::ToAddr(target, "tcp").value_or(Addr()));
}

// One target with the destination expected from it. The host and the IP exclude each other, and a
// rejected target expects both unset and port 0.
struct SocksCase {
  const char* name;
  std::vector<uint8_t> target;
  std::string host;
  std::string dstIP;  // "" = unset
  uint16_t port;
};

class SocksAddrTest : public ::testing::TestWithParam<SocksCase> {};

TEST_P(SocksAddrTest, Destination) {
  const auto& c = GetParam();
  auto m = recordOfSocksForm(c.target);
  EXPECT_EQ(m->Host, c.host);
  if (c.dstIP.empty()) {
    EXPECT_FALSE(m->DstIP.IsValid()) << m->DstIP.String();
  } else {
    EXPECT_EQ(m->DstIP, ip(c.dstIP.c_str()));
  }
  EXPECT_EQ(m->DstPort, c.port);
}

// The longest name the length byte can announce; its target is 2 + 255 + 2 = 259 bytes.
const std::string kLongest(255, 'a');

INSTANTIATE_TEST_SUITE_P(
    Targets, SocksAddrTest,
    ::testing::Values(
        SocksCase{"IPv4", {1, 10, 0, 0, 2, 0x1f, 0x90}, "", "10.0.0.2", 8080},
        SocksCase{"IPv6", {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, "", "2001:db8::1", 53},
        SocksCase{"MappedIPv6IsIPv4", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7, 0x01, 0xbb}, "",
                  "192.0.2.7", 443},
        SocksCase{"Domain", domainTarget("example.com", 443), "example.com", "", 443},
        SocksCase{"DomainTrailingDot", domainTarget("example.com.", 80), "example.com", "", 80},
        SocksCase{"DomainTrailingDots", domainTarget("example.com...", 80), "example.com", "", 80},
        // An IP literal given as a name is the IP (the dispatcher made it one before its rules).
        SocksCase{"IPv4LiteralAsDomain", domainTarget("192.0.2.9", 80), "", "192.0.2.9", 80},
        SocksCase{"IPv6LiteralAsDomain", domainTarget("2001:db8::3", 80), "", "2001:db8::3", 80},
        SocksCase{"MappedLiteralAsDomainIsIPv4", domainTarget("::ffff:192.0.2.4", 80), "", "192.0.2.4", 80},
        SocksCase{"LongestDomain", domainTarget(kLongest, 0xabcd), kLongest, "", 0xabcd},
        SocksCase{"EmptyDomain", domainTarget("", 7), "", "", 7},
        SocksCase{"UnknownType", {2, 1, 2, 3, 4, 0, 80}, "", "", 0},
        SocksCase{"Empty", {}, "", "", 0},
        // Shorter than the type and length announce: no destination, and no read past the end.
        SocksCase{"ShortIPv4", {1, 10, 0, 0, 2, 0x1f}, "", "", 0},
        SocksCase{"ShortIPv6", {4, 0x20, 0x01, 0, 53}, "", "", 0},
        SocksCase{"DomainShorterThanLength", {3, 20, 'a', 'b', 0, 80}, "", "", 0},
        SocksCase{"DomainWithoutLength", {3}, "", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Host and port are given apart, as the request's URL holds them. Exactly one of wantHost and
// wantIP is set in each case.
struct HttpCase {
  const char* name;
  std::string host;
  std::string port;
  std::string wantHost;
  std::string wantIP;
  uint16_t wantPort;
};

class HttpAddrTest : public ::testing::TestWithParam<HttpCase> {};

// Goes through the parser alone, so only the destination fields are of interest; source and
// inbound need a connection and are covered by the builder tests.
TEST_P(HttpAddrTest, Destination) {
  const auto& c = GetParam();
  component::http::Request req;
  req.Method = "CONNECT";
  req.Url.Host = c.host;
  req.Url.Port = c.port;
  auto m = parseHTTPAddr(req);
  EXPECT_EQ(m->Host, c.wantHost);
  if (c.wantIP.empty()) {
    EXPECT_FALSE(m->DstIP.IsValid());
  } else {
    EXPECT_EQ(m->DstIP, ip(c.wantIP.c_str()));
  }
  EXPECT_EQ(m->DstPort, c.wantPort);
}

// A literal address ends up in DstIP and leaves Host empty, and a name does the reverse. The IPv6
// literal is given without brackets, so it only parses if the parser joins host and port in a form
// that keeps the address's own colons apart from the port.
INSTANTIATE_TEST_SUITE_P(Requests, HttpAddrTest,
                         ::testing::Values(HttpCase{"NoPortIs80", "example.com", "", "example.com", "", 80},
                                           HttpCase{"Port", "example.com", "443", "example.com", "", 443},
                                           HttpCase{"TrailingDot", "example.com.", "8443", "example.com", "", 8443},
                                           HttpCase{"IPv4Literal", "192.0.2.1", "443", "", "192.0.2.1", 443},
                                           HttpCase{"IPv6Literal", "2001:db8::2", "443", "", "2001:db8::2", 443}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection that only reports its two addresses.
class AddressedConn final : public InertConn<NetConn> {
public:
  AddressedConn(Addr local, Addr remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

private:
  Addr local_, remote_;
};

Addr tcpAddr(const char* s, uint16_t port) { return Addr::Tcp(AddrPort(ip(s), port)); }

// The record of an address object: an IP unmapped, a name without its trailing dots, nothing
// for an address that is neither.
TEST(BuildersTest, AddressObjectsGiveTheirDestination) {
  struct Case {
    Addr target;
    std::string host;
    std::string dstIP;  // "" = unset
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {tcpAddr("10.0.0.2", 8080), "", "10.0.0.2", 8080},
      {tcpAddr("::ffff:192.0.2.7", 443), "", "192.0.2.7", 443},
      {tcpAddr("2001:db8::1", 53), "", "2001:db8::1", 53},
      {Addr::Socks("example.com.", 80, "tcp"), "example.com", "", 80},
      {Addr::Socks("example.com", 80, "tcp"), "example.com", "", 80},
      {Addr::Socks(kLongest, 7, "tcp"), kLongest, "", 7},
      {Addr::Socks("192.0.2.9", 80, "tcp"), "", "192.0.2.9", 80},
      {Addr::Text("pipe", "example.com:80"), "", "", 0},
      {Addr{}, "", "", 0},
  };
  for (const auto& c : cases) {
    auto got = parseAddr(c.target);
    EXPECT_EQ(got->Host, c.host) << c.target.String();
    if (c.dstIP.empty()) {
      EXPECT_FALSE(got->DstIP.IsValid()) << c.target.String();
    } else {
      EXPECT_EQ(got->DstIP, ip(c.dstIP.c_str())) << c.target.String();
    }
    EXPECT_EQ(got->DstPort, c.port) << c.target.String();
  }
  auto [out, m] = NewSocket(Addr::Socks("example.org", 443, "tcp"),
                            std::make_unique<AddressedConn>(tcpAddr("127.0.0.1", 7890), tcpAddr("10.0.0.2", 5000)),
                            constant::Type::Trojan, {WithInUser("alice")});
  EXPECT_EQ(m->NetWork, constant::NetWork::TCP);
  EXPECT_EQ(m->Type, constant::Type::Trojan);
  EXPECT_EQ(m->Host, "example.org");
  EXPECT_EQ(m->DstPort, 443);
  EXPECT_EQ(m->SrcIP, ip("10.0.0.2"));
  EXPECT_EQ(m->InPort, 7890);
  EXPECT_EQ(m->InUser, "alice");
}

TEST(BuildersTest, NewSocketFillsSourceInboundAndAdditionsInOrder) {
  auto conn = std::make_unique<AddressedConn>(tcpAddr("127.0.0.1", 7890), tcpAddr("::ffff:10.0.0.2", 5000));
  auto* raw = conn.get();
  auto [out, m] = NewSocket(Addr::Socks("example.com", 443, "tcp"), std::move(conn), constant::Type::Socks5,
                            {WithInName("mixed-in"), WithInUser("alice"), WithSpecialRules("sub"),
                             WithSpecialProxy("DIRECT"), Placeholder()});
  EXPECT_EQ(out.get(), raw) << "the connection comes back unchanged";
  EXPECT_EQ(m->NetWork, constant::NetWork::TCP);
  EXPECT_EQ(m->Type, constant::Type::Socks5);
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->DstPort, 443);
  EXPECT_EQ(m->SrcIP, ip("10.0.0.2")) << "the source is unmapped";
  EXPECT_EQ(m->SrcPort, 5000);
  EXPECT_EQ(m->InIP, ip("127.0.0.1"));
  EXPECT_EQ(m->InPort, 7890);
  EXPECT_EQ(m->InName, "mixed-in");
  EXPECT_EQ(m->InUser, "alice");
  EXPECT_EQ(m->SpecialRules, "sub");
  EXPECT_EQ(m->SpecialProxy, "DIRECT");
  EXPECT_EQ(m->RawSrcAddr, nullptr);

  // The caller's additions come after the builder's: they override source, inbound and target.
  auto [out2, m2] = NewSocket(tcpAddr("10.0.0.9", 80),
                              std::make_unique<AddressedConn>(tcpAddr("127.0.0.1", 7890), tcpAddr("10.0.0.2", 5000)),
                              constant::Type::Tunnel,
                              {WithSrcAddr(tcpAddr("10.9.9.9", 1)), WithInAddr(tcpAddr("10.8.8.8", 2)),
                               WithDstAddr(Addr::Socks("override.test", 8080))});
  EXPECT_EQ(m2->SrcIP, ip("10.9.9.9"));
  EXPECT_EQ(m2->SrcPort, 1);
  EXPECT_EQ(m2->InIP, ip("10.8.8.8"));
  EXPECT_EQ(m2->InPort, 2);
  EXPECT_EQ(m2->Host, "override.test");
  EXPECT_EQ(m2->DstPort, 8080);
}

// Starts from preset source values, so a failed read that cleared or overwrote them would show. A
// unix socket path and an empty address are the two unreadable kinds tried here.
TEST(BuildersTest, AnAddressThatDoesNotReadLeavesTheFieldsAlone) {
  constant::Metadata m;
  m.SrcIP = ip("10.0.0.1");
  m.SrcPort = 1;
  WithSrcAddr(Addr::Text("unix", "/run/x.sock"))(m);
  WithInAddr(Addr())(m);
  EXPECT_EQ(m.SrcIP, ip("10.0.0.1"));
  EXPECT_EQ(m.SrcPort, 1);
  EXPECT_FALSE(m.InIP.IsValid());
  EXPECT_EQ(m.InPort, 0);
}

TEST(BuildersTest, NewHTTPTakesAddressesFromTheClientAndReturnsTheOtherConnection) {
  AddressedConn client(tcpAddr("127.0.0.1", 7890), tcpAddr("10.0.0.2", 5000));
  auto inner = std::make_unique<AddressedConn>(Addr(), Addr());
  auto* innerRaw = inner.get();
  auto [out, m] = NewHTTP(tcpAddr("192.0.2.1", 80), client, std::move(inner), {WithInName("http-in")});
  EXPECT_EQ(out.get(), innerRaw);
  EXPECT_EQ(m->Type, constant::Type::HTTP);
  EXPECT_EQ(m->NetWork, constant::NetWork::TCP);
  EXPECT_EQ(m->DstIP, ip("192.0.2.1"));
  EXPECT_EQ(m->SrcIP, ip("10.0.0.2"));
  EXPECT_EQ(m->InPort, 7890);
  ASSERT_NE(m->RawSrcAddr, nullptr);
  ASSERT_NE(m->RawDstAddr, nullptr);
  EXPECT_EQ(*m->RawSrcAddr, client.RemoteAddr());
  EXPECT_EQ(*m->RawDstAddr, client.LocalAddr());
  EXPECT_EQ(m->InName, "http-in");
}

// No port is set on the request, and the result is port 80 even though the metadata type is HTTPS.
TEST(BuildersTest, NewHTTPSWithoutPortDialsPort80) {
  component::http::Request req;
  req.Method = "CONNECT";
  req.Url.Host = "example.com";
  auto [out, m] = NewHTTPS(req, std::make_unique<AddressedConn>(tcpAddr("127.0.0.1", 7890), tcpAddr("10.0.0.2", 5000)));
  EXPECT_EQ(m->Type, constant::Type::HTTPS);
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->DstPort, 80);
  EXPECT_EQ(m->SrcPort, 5000);
  ASSERT_NE(m->RawSrcAddr, nullptr);
  EXPECT_EQ(*m->RawSrcAddr, tcpAddr("10.0.0.2", 5000));
}

// The least a UDPPacket needs for the builder: a client address, which it reports as LocalAddr,
// and no payload.
class Datagram : public constant::UDPPacket {
public:
  explicit Datagram(Addr client) : client_(std::move(client)) {}
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override {}
  Addr LocalAddr() const override { return client_; }
  // Reports the full length as written without sending, so the interface is satisfied with no
  // socket behind it.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr&) override { co_return b.size(); }

private:
  Addr client_;
};

// Adds the second interface that NewPacket looks for with a dynamic_cast, so the pair of classes
// covers both outcomes of that cast.
class DatagramWithInAddr final : public Datagram, public constant::UDPPacketInAddr {
public:
  DatagramWithInAddr(Addr client, Addr in) : Datagram(std::move(client)), in_(std::move(in)) {}
  Addr InAddr() const override { return in_; }

private:
  Addr in_;
};

TEST(BuildersTest, NewPacket) {
  const Addr client = Addr::Udp(AddrPort(ip("10.0.0.2"), 5353));
  {
    auto packet = std::make_shared<Datagram>(client);
    auto [out, m] = NewPacket(Addr::Udp(AddrPort(ip("8.8.8.8"), 53)), packet, constant::Type::Socks5, {WithInUser("bob")});
    EXPECT_EQ(out, packet);
    EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
    EXPECT_EQ(m->Type, constant::Type::Socks5);
    EXPECT_EQ(m->SrcIP, ip("10.0.0.2"));
    EXPECT_EQ(m->SrcPort, 5353);
    EXPECT_FALSE(m->InIP.IsValid()) << "no inbound address without the face that tells it";
    ASSERT_NE(m->RawSrcAddr, nullptr);
    EXPECT_EQ(*m->RawSrcAddr, client);
    ASSERT_NE(m->RawDstAddr, nullptr);
    EXPECT_EQ(*m->RawDstAddr, Addr::Udp(AddrPort(ip("8.8.8.8"), 53)));
    EXPECT_EQ(m->InUser, "bob");
  }
  {
    auto packet = std::make_shared<DatagramWithInAddr>(client, Addr::Udp(AddrPort(ip("127.0.0.1"), 7891)));
    auto [out, m] = NewPacket(Addr::Socks("dns.test", 53, "udp"), packet, constant::Type::ShadowSocks);
    EXPECT_EQ(m->Host, "dns.test");
    EXPECT_EQ(m->RawDstAddr, nullptr) << "a domain target has no raw destination";
    EXPECT_EQ(m->InIP, ip("127.0.0.1"));
    EXPECT_EQ(m->InPort, 7891);
  }
  {
    // An address object as the target: a mapped IP is recorded, and given as raw destination,
    // in its IPv4 form.
    auto packet = std::make_shared<Datagram>(client);
    auto [out, m] = NewPacket(Addr::Udp(AddrPort(ip("::ffff:8.8.4.4"), 53)), packet, constant::Type::Tunnel);
    EXPECT_EQ(out, packet);
    EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
    EXPECT_EQ(m->DstIP, ip("8.8.4.4"));
    ASSERT_NE(m->RawDstAddr, nullptr);
    EXPECT_EQ(*m->RawDstAddr, Addr::Udp(AddrPort(ip("8.8.4.4"), 53)));
    auto [out2, m2] = NewPacket(Addr::Socks("dns.test.", 53, "udp"), packet, constant::Type::Tunnel);
    EXPECT_EQ(m2->Host, "dns.test");
    EXPECT_EQ(m2->RawDstAddr, nullptr);
  }
}

// One list of prefixes, one address and the expected answer; the prefixes are kept as text and
// parsed in the test body.
struct ContainsCase {
  const char* name;
  std::vector<std::string> prefixes;
  std::string ip;  // "" = unset
  bool want;
};

class PrefixesContainsTest : public ::testing::TestWithParam<ContainsCase> {};

TEST_P(PrefixesContainsTest, Contains) {
  const auto& c = GetParam();
  PrefixList list;
  for (const auto& p : c.prefixes) list.push_back(*Prefix::Parse(p));
  // The unset case needs a default IpAddr, because ip() would dereference a failed parse.
  IpAddr a = c.ip.empty() ? IpAddr() : ip(c.ip.c_str());
  EXPECT_EQ(prefixesContains(list, a), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefixesContainsTest,
    ::testing::Values(ContainsCase{"EmptyList", {}, "10.0.0.1", false},
                      ContainsCase{"InvalidIP", {"0.0.0.0/0"}, "", false},
                      ContainsCase{"Inside", {"192.168.0.0/16"}, "192.168.3.4", true},
                      ContainsCase{"Outside", {"192.168.0.0/16"}, "192.169.0.1", false},
                      ContainsCase{"SecondPrefix", {"10.0.0.0/8", "fd00::/8"}, "fd00::1", true},
                      ContainsCase{"MappedIsUnmapped", {"192.168.0.0/16"}, "::ffff:192.168.1.1", true},
                      ContainsCase{"ZoneStripped", {"fe80::/10"}, "fe80::1%eth0", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The two answers are stored separately because they come from different lists and need not agree.
struct AdmitCase {
  const char* name;
  Addr addr;
  bool admitted;
  bool skipAuth;
};

class RemoteAddrTest : public ::testing::TestWithParam<AdmitCase> {
protected:
  void SetUp() override {
    SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
    SetDisAllowedIPs({*Prefix::Parse("192.168.1.0/24")});
    SetSkipAuthPrefixes({*Prefix::Parse("127.0.0.0/8"), *Prefix::Parse("::1/128")});
  }
  void TearDown() override {
    SetAllowedIPs({});
    SetDisAllowedIPs({});
    SetSkipAuthPrefixes({});
  }
};

TEST_P(RemoteAddrTest, AdmissionAndSkipAuth) {
  const auto& c = GetParam();
  EXPECT_EQ(IsLanAccessAllowed(c.addr), c.admitted);
  EXPECT_EQ(SkipAuthRemoteAddr(c.addr), c.skipAuth);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, RemoteAddrTest,
    ::testing::Values(AdmitCase{"LanAllowed", Addr::Tcp(AddrPort(ip("10.0.0.2"), 5000)), true, false},
                      AdmitCase{"LanDisallowed", Addr::Tcp(AddrPort(ip("192.168.1.7"), 5000)), false, false},
                      AdmitCase{"MappedDisallowed", Addr::Tcp(AddrPort(ip("::ffff:192.168.1.7"), 5000)), false, false},
                      AdmitCase{"LoopbackSkipsAuth", Addr::Tcp(AddrPort(ip("127.0.0.1"), 5000)), true, true},
                      AdmitCase{"IPv6LoopbackSkipsAuth", Addr::Tcp(AddrPort(ip("::1"), 5000)), true, true},
                      AdmitCase{"NotAnIP", Addr::Text("unix", "/run/lunvo.sock"), false, false},
                      AdmitCase{"DomainIsNoIP", Addr::Socks("example.com", 80), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteAddrListsTest, EmptyAllowedListAdmitsNobody) {
  SetAllowedIPs({});
  SetDisAllowedIPs({});
  EXPECT_FALSE(IsLanAccessAllowed(Addr::Tcp(AddrPort(ip("10.0.0.2"), 1))));
  SetAllowedIPs({*Prefix::Parse("10.0.0.0/8")});
  EXPECT_EQ(AllowedIPs().size(), 1u);
  EXPECT_TRUE(IsLanAccessAllowed(Addr::Tcp(AddrPort(ip("10.0.0.2"), 1))));
  // Leaves the process-wide list empty again for whatever test runs next.
  SetAllowedIPs({});
}

}  // namespace
}  // namespace lunvo::adapter::inbound
