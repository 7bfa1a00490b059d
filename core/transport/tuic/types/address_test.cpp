#include "transport/tuic/types/address.h"

#include <gtest/gtest.h>

namespace lunvo::transport::tuic::types {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the expected stored form of a domain, so "ab" gives {2, 'a', 'b'}. Names must stay under
// 256 bytes for the length to fit.
Bytes domainBytes(std::string_view name) {
  Bytes b;
  b.push_back(uint8_t(name.size()));
  for (char c : name) b.push_back(uint8_t(c));
  return b;
}

TEST(TuicAddressTest, FromDestination) {
  struct Case {
    std::string name;
    std::string host;
    std::string ip;
    uint16_t port;
    uint8_t type;
    Bytes addr;
  };
  std::vector<Case> cases;
  cases.push_back({"host wins over ip", "example.org", "1.2.3.4", 80, kAddrDomain, domainBytes("example.org")});
  cases.push_back({"ipv4", "", "10.0.0.1", 53, kAddrIPv4, {10, 0, 0, 1}});
  cases.push_back({"mapped ipv4 becomes ipv4", "", "::ffff:10.0.0.2", 53, kAddrIPv4, {10, 0, 0, 2}});
  cases.push_back({"ipv6", "", "2001:db8::1", 443, kAddrIPv6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
  cases.push_back({"nothing: empty domain", "", "", 7, kAddrDomain, {0}});
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    // An empty ip leaves DstIP as a new Metadata has it, which the last row needs to reach the
    // empty-domain fallback.
    if (!c.ip.empty()) m.DstIP = *IpAddr::Parse(c.ip);
    m.DstPort = c.port;
    auto a = NewAddress(m);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->Type, c.type) << c.name;
    EXPECT_EQ(a->Addr, c.addr) << c.name;
    EXPECT_EQ(a->Port, c.port) << c.name;
  }
}

// A one-byte length cannot carry a longer name: refused, not wrapped.
TEST(TuicAddressTest, HostOver255BytesFails) {
  constant::Metadata m;
  m.Host = std::string(255, 'a');
  auto ok = NewAddress(m);
  ASSERT_TRUE(ok);
  // 255 is the longest name that fits: one length byte and 255 name bytes make 256.
  EXPECT_EQ(ok->Addr.size(), 256u);
  EXPECT_EQ(ok->Addr[0], 255);
  m.Host = std::string(256, 'a');
  EXPECT_FALSE(NewAddress(m));
}

TEST(TuicAddressTest, FromNetworkAddress) {
  struct Case {
    std::string name;
    Addr in;
    uint8_t type;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"udp ipv4", Addr::Udp(*AddrPort::Parse("192.0.2.1:5000")), kAddrIPv4, "192.0.2.1:5000"});
  cases.push_back({"udp mapped", Addr::Udp(*AddrPort::Parse("[::ffff:192.0.2.9]:5000")), kAddrIPv4, "192.0.2.9:5000"});
  cases.push_back({"udp ipv6", Addr::Udp(*AddrPort::Parse("[2001:db8::2]:53")), kAddrIPv6, "[2001:db8::2]:53"});
  cases.push_back({"text ip", Addr::Text("udp", "127.0.0.1:9"), kAddrIPv4, "127.0.0.1:9"});
  cases.push_back({"domain", Addr::Socks("dns.example", 853), kAddrDomain, "dns.example:853"});
  for (const auto& c : cases) {
    auto a = NewAddressNetAddr(c.in);
    ASSERT_TRUE(a) << c.name << ": " << a.error().message();
    EXPECT_EQ(a->Type, c.type) << c.name;
    EXPECT_EQ(a->String(), c.text) << c.name;
  }
  // This text is neither an IP with a port nor a host with a port, so the last attempt's error
  // comes back.
  EXPECT_FALSE(NewAddressNetAddr(Addr::Text("udp", "no-port-here")));
}

TEST(TuicAddressTest, SocksForm) {
  struct Case {
    Address in;
    Bytes want;
  };
  std::vector<Case> cases;
  // The two bytes of port 0x0102 differ, so writing them in the wrong order would show.
  cases.push_back({Address{kAddrDomain, domainBytes("ab"), 0x0102}, {0x03, 2, 'a', 'b', 0x01, 0x02}});
  cases.push_back({Address{kAddrIPv4, {1, 2, 3, 4}, 80}, {0x01, 1, 2, 3, 4, 0, 80}});
  Bytes v6(16, 0);
  v6[15] = 1;
  Bytes want6 = {0x04};
  want6.insert(want6.end(), v6.begin(), v6.end());
  want6.push_back(0);
  want6.push_back(22);
  cases.push_back({Address{kAddrIPv6, v6, 22}, want6});
  // Type 0x09 matches no case and maps to 0x00; with no address bytes, only the port follows.
  cases.push_back({Address{0x09, {}, 1}, {0x00, 0, 1}});
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.SocksAddr(), c.want) << int(c.in.Type);
    EXPECT_EQ(c.in.SocksAddr().size(), c.in.Addr.size() + 3);
  }
}

// What the server hands on as the destination of each address type.
TEST(TuicAddressTest, ToAddressObject) {
  Bytes v6(16, 0);
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 5;
  Bytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192;
  mapped[15] = 7;
  struct Case {
    std::string name;
    Address in;
    lunvo::Addr want;
  };
  const std::vector<Case> cases = {
      {"domain", {kAddrDomain, domainBytes("example.org"), 443}, lunvo::Addr::Socks("example.org", 443, "tcp")},
      {"domain keeps trailing dot", {kAddrDomain, domainBytes("example.org."), 80}, lunvo::Addr::Socks("example.org.", 80, "tcp")},
      {"empty domain", {kAddrDomain, domainBytes(""), 7}, lunvo::Addr::Socks("", 7, "tcp")},
      {"ip literal as domain", {kAddrDomain, domainBytes("192.0.2.10"), 53},
       lunvo::Addr::FromIp("tcp", *IpAddr::Parse("192.0.2.10"), 53)},
      {"ipv4", {kAddrIPv4, {192, 0, 2, 1}, 53}, lunvo::Addr::FromIp("tcp", *IpAddr::Parse("192.0.2.1"), 53)},
      {"ipv6", {kAddrIPv6, v6, 1}, lunvo::Addr::FromIp("tcp", *IpAddr::Parse("2001::5"), 1)},
      {"mapped ipv6 as written", {kAddrIPv6, mapped, 2}, lunvo::Addr::FromIp("tcp", *IpAddr::Parse("::ffff:192.0.0.7"), 2)},
      {"none", {kAddrNone, {}, 0}, lunvo::Addr()},
      {"unknown type", {0x09, {}, 1}, lunvo::Addr()},
      {"short ipv4", {kAddrIPv4, {1, 2}, 80}, lunvo::Addr()},
      {"domain shorter than its length", {kAddrDomain, {5, 'a', 'b'}, 80}, lunvo::Addr()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const lunvo::Addr got = c.in.ToAddr("tcp");
    EXPECT_EQ(got, c.want) << got.String();
  }
  EXPECT_EQ((Address{kAddrIPv4, {192, 0, 2, 1}, 53}).ToAddr("udp").Network(), "udp");
}

TEST(TuicAddressTest, StringForms) {
  // The name holds colons, so it gets brackets although the type is domain.
  EXPECT_EQ((Address{kAddrDomain, domainBytes("fe80::1"), 80}).String(), "[fe80::1]:80");
  EXPECT_EQ((Address{kAddrDomain, domainBytes("example.com"), 443}).String(), "example.com:443");
  Bytes v6(16, 0);
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 5;
  EXPECT_EQ((Address{kAddrIPv6, v6, 1}).String(), "[2001::5]:1");
}

}  // namespace
}  // namespace lunvo::transport::tuic::types
