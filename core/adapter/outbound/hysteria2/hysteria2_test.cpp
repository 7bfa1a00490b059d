// The option rules of the "hysteria2" outbound, read from profile maps.
#include "adapter/outbound/hysteria2/hysteria2.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/base/testing/testing.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;

Hysteria2* adapterOf(const constant::ProxyPtr& p) {
  auto ad = p->Adapter();
  auto* h = dynamic_cast<Hysteria2*>(ad.get());
  if (auto* ac = dynamic_cast<AutoCloseProxyAdapter*>(ad.get()); ac && !h) h = dynamic_cast<Hysteria2*>(ac->Inner().get());
  return h;
}

TEST(Hysteria2OutboundTest, OptionRules) {
  RegisterHysteria2();
  struct Case {
    std::string extra;
    std::string error;  // exact text; empty: built
    std::string server = "127.0.0.1:443";
    std::vector<uint16_t> ports = {};
    std::chrono::seconds hopMin = 0s, hopMax = 0s;
    uint64_t send = 0, receive = 0;
    size_t mtu = 1197;
    std::string salamander = "";
  };
  const Case cases[] = {
      {"port: 443", ""},
      {"port: 443, obfs: Salamander, obfs-password: x", "unknown obfs type: Salamander"},
      {"port: 443, obfs: salamander", "missing obfs password"},
      {"port: 443, obfs: salamander, obfs-password: pw", "", "127.0.0.1:443", {}, 0s, 0s, 0, 0, 1197, "pw"},
      {"port: 0, ports: 20000-20002/443", "", "127.0.0.1:20000", {20000, 20001, 20002, 443}, 30s, 30s},
      {"port: 443, ports: '1000,1002', hop-interval: 3", "", "127.0.0.1:443", {1000, 1002}, 5s, 5s},
      {"port: 443, ports: 1000, hop-interval: 0-60", "", "127.0.0.1:443", {1000}, 30s, 60s},
      {"port: 443, ports: 1000, hop-interval: 10-20", "", "127.0.0.1:443", {1000}, 10s, 20s},
      {"port: 443, ports: 1000, hop-interval: 20-10", "", "127.0.0.1:443", {1000}, 10s, 20s},
      {"port: 443, ports: 1000, hop-interval: x", "invalid range: x"},
      // Without a port list the interval is not read at all.
      {"port: 443, hop-interval: x", ""},
      {"port: 443, ports: '*', hop-interval: x", ""},
      {"port: 0", "invalid port"},
      {"port: 0, ports: '*'", "invalid port"},
      {"port: 443, ports: 1-2-3", "invalid range: 1-2-3"},
      {"port: 443, up: 100, down: 20 Mbps", "", "127.0.0.1:443", {}, 0s, 0s, 12'500'000, 2'500'000},
      {"port: 443, up: fast", "", "127.0.0.1:443", {}, 0s, 0s, 0, 0},
      {"port: 443, udp-mtu: 0", "", "127.0.0.1:443", {}, 0s, 0s, 0, 0, 1197},
      {"port: 443, udp-mtu: 1400", "", "127.0.0.1:443", {}, 0s, 0s, 0, 0, 1400},
      {"port: 443, realm-opts: {enable: true, server-url: 'https://r.example', realm-id: x}",
       "hysteria2 127.0.0.1:443: realm-opts: the realm client is not available in this build"},
      {"port: 443, realm-opts: {enable: false, server-url: 'https://r.example'}", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(YAML::Load("{type: hysteria2, name: h, server: 127.0.0.1, password: pw, " + c.extra + "}"));
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.extra;
      EXPECT_EQ(p.error().message(), c.error) << c.extra;
      continue;
    }
    ASSERT_TRUE(p) << c.extra << ": " << p.error().message();
    auto* h = adapterOf(*p);
    ASSERT_NE(h, nullptr) << c.extra;
    const auto& s = h->Settings();
    EXPECT_EQ(s.ServerAddress, c.server) << c.extra;
    EXPECT_EQ(s.Ports, c.ports) << c.extra;
    EXPECT_EQ(s.HopMin, c.hopMin) << c.extra;
    EXPECT_EQ(s.HopMax, c.hopMax) << c.extra;
    EXPECT_EQ(s.SendBps, c.send) << c.extra;
    EXPECT_EQ(s.ReceiveBps, c.receive) << c.extra;
    EXPECT_EQ(s.UdpMtu, c.mtu) << c.extra;
    EXPECT_EQ(s.SalamanderPassword, c.salamander) << c.extra;
  }
}

TEST(Hysteria2OutboundTest, TlsQuicAndTheBaseFlags) {
  RegisterHysteria2();
  auto p = ParseProxy(YAML::Load(
      "{type: hysteria2, name: h, server: example.org, port: 443, tfo: true, mptcp: true, sni: front.example, "
      "alpn: [h3, h3-29], initial-stream-receive-window: 1000000, max-connection-receive-window: 9000000}"));
  ASSERT_TRUE(p) << p.error().message();
  auto* h = adapterOf(*p);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->ProxyInfo().TFO);
  EXPECT_FALSE(h->ProxyInfo().MPTCP);
  EXPECT_FALSE(h->ProxyInfo().SMUX);
  EXPECT_TRUE(h->SupportUDP());
  EXPECT_FALSE(h->SupportUOT());
  EXPECT_EQ(h->Type(), constant::AdapterType::Hysteria2);
  const auto& s = h->Settings();
  EXPECT_EQ(s.ServerName, "front.example");
  EXPECT_EQ(s.ALPN, (std::vector<std::string>{"h3", "h3-29"}));
  const transport::quic::Config defaults;
  EXPECT_EQ(s.Quic.InitialStreamReceiveWindow, 1'000'000u);
  EXPECT_EQ(s.Quic.MaxStreamReceiveWindow, defaults.MaxStreamReceiveWindow);
  EXPECT_EQ(s.Quic.InitialConnectionReceiveWindow, defaults.InitialConnectionReceiveWindow);
  EXPECT_EQ(s.Quic.MaxConnectionReceiveWindow, 9'000'000u);

  auto noSni = ParseProxy(YAML::Load("{type: hysteria2, name: h, server: example.org, port: 443}"));
  ASSERT_TRUE(noSni);
  EXPECT_EQ(adapterOf(*noSni)->Settings().ServerName, "example.org");
  // Without an ALPN list the client offers "h3".
  EXPECT_TRUE(adapterOf(*noSni)->Settings().ALPN.empty());
}

}  // namespace
}  // namespace lunvo::adapter::outbound
