// The option rules of the "hysteria2" outbound, read from profile maps.
#include "adapter/outbound/hysteria2/hysteria2.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "adapter/inbound/listen.h"
#include "adapter/parser.h"
#include "common/base/testing/testing.h"
#include "listener/hysteria2/hysteria2.h"
#include "testing/peers.h"
#include "transport/quic/quic_testing.h"
#include "tunnel/tunnel.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace qt = transport::quic::quictest;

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
      {"port: 443, realm-opts: {enable: true, server-url: 'https://r.example', realm-id: x}", ""},
      {"port: 443, realm-opts: {enable: true, server-url: 'ftp://r.example', realm-id: x}",
       "realm server-url: unsupported scheme \"ftp\""},
      {"port: 443, realm-opts: {enable: true, server-url: 'https://r.example'}", "realm: empty realm-id"},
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
    const bool realm = c.extra.find("enable: true") != std::string::npos;
    EXPECT_EQ(s.RealmURL, realm ? "https://r.example" : "") << c.extra;
    EXPECT_EQ(bool(s.RealmDialer), realm) << c.extra;
    if (realm) EXPECT_EQ(*s.RealmDialer, h->GetDialer()) << "the realm dials through the adapter's dialer";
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


Task<void> echo(std::shared_ptr<NetConn> c) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    auto w = co_await c->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)c->Close();
}

// Sends the packet to its destination (the socat echo) and writes the answer back.
Task<void> relayPacket(constant::UDPPacketPtr p, Addr dst) {
  std::vector<std::byte> d(p->Data().begin(), p->Data().end());
  p->Drop();
  auto ex = co_await asio::this_coro::executor;
  auto sock = adapter::inbound::ListenPacket(ex, Context::Background(), "udp", "127.0.0.1:0");
  if (!sock) co_return;
  NetPacketConnPtr pc = std::move(*sock);
  if (!co_await pc->WriteTo(d, dst)) co_return;
  (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  std::vector<std::byte> buf(70000);
  auto r = co_await pc->ReadFrom(buf);
  if (!r) co_return;
  (void)co_await p->WriteBack(std::span(buf).first(r->first), r->second);
  (void)pc->Close();
}

// The dispatcher behind our inbound: streams echoed in place, packets relayed to their
// destination; the destinations of streams are kept.
class EchoTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu);
      streams.push_back(JoinHostPort(m->Host.empty() ? m->DstIP.String() : m->Host, m->DstPort));
    }
    std::shared_ptr<NetConn> c = std::move(conn);
    auto ex = c->GetExecutor();
    asio::co_spawn(ex, echo(c), logOnError);
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Addr dst = Addr::Udp(AddrPort(m->DstIP, m->DstPort));
    asio::co_spawn(DefaultRuntime().ConnIo(), relayPacket(std::move(p), std::move(dst)), logOnError);
  }
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
  std::vector<std::string> Streams() {
    std::lock_guard lk(mu);
    return streams;
  }
  std::mutex mu;
  std::vector<std::string> streams;
};

Task<Result<std::string>> throughProxy(constant::ProxyPtr p, std::shared_ptr<std::vector<std::byte>> data,
                                       std::string host = "echo.example", IpAddr ip = {}) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstIP = ip;
  m->DstPort = 80;
  auto c = co_await p->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  std::shared_ptr<constant::Conn> sc = std::move(*c);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex, [](std::shared_ptr<constant::Conn> c, std::shared_ptr<std::vector<std::byte>> d) -> Task<void> {
        (void)co_await c->Write(*d);
      }(sc, data),
      logOnError);
  std::vector<std::byte> got(data->size());
  size_t have = 0;
  while (have < got.size()) {
    auto n = co_await sc->Read(std::span(got).subspan(have));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail("short echo");
    have += *n;
  }
  (void)sc->Close();
  co_return qt::Sha256(got);
}

Task<Result<size_t>> udpThroughProxy(constant::ProxyPtr p, size_t size, uint16_t echoPort) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = echoPort;
  auto pc = co_await p->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return Fail(pc.error());
  auto data = qt::RandomBytes(size);
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), echoPort));
  std::vector<std::byte> buf(70000);
  // The echo may not be bound yet when the first datagram comes.
  for (int i = 0; i < 10; ++i) {
    if (!co_await (*pc)->WriteTo(data, to)) co_return Fail("write failed");
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) continue;
    (void)(*pc)->Close();
    if (r->first != size || !std::equal(data.begin(), data.end(), buf.begin())) co_return Fail("echo differs");
    co_return r->first;
  }
  co_return Fail("no echo");
}

// A profile map against our inbound: 1 MiB with its SHA-256 and four streams at once, UDP to a
// socat echo (a packet that needs fragments among them), with and without Salamander and rates.
TEST(Hysteria2OutboundTest, ProfileMapThroughOurInbound) {
  RegisterHysteria2();
  auto udpEcho = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(udpEcho.port, 0) << "UDP echo did not start";
  struct Case {
    std::string name, client;
    std::string obfs;
    std::string down;
  };
  const std::vector<Case> cases = {
      {"plain", "", "", ""},
      {"brutal", "up: 200 Mbps, down: 100 Mbps", "", "50 Mbps"},
      {"salamander", "obfs: salamander, obfs-password: pw", "pw", ""},
      {"small_mtu", "udp-mtu: 500", "", ""},
  };
  for (const auto& c : cases) {
    EchoTunnel tun;
    listener::hysteria2::Hysteria2Server s;
    s.Listen = "127.0.0.1:0";
    s.Users = {{"alice", "secret"}};
    if (!c.obfs.empty()) {
      s.Obfs = "salamander";
      s.ObfsPassword = c.obfs;
    }
    s.Down = c.down;
    auto l = listener::hysteria2::Listener::New(s, tun);
    ASSERT_TRUE(l) << c.name << ": " << l.error().message();
    const auto port = AddrPort::Parse((*l)->AddrList()[0])->Port();
    auto yaml = fmt::format("{{type: hysteria2, name: h, server: 127.0.0.1, port: {}, password: secret, "
                            "skip-cert-verify: true, sni: localhost{}{}}}",
                            port, c.client.empty() ? "" : ", ", c.client);
    auto p = ParseProxy(YAML::Load(yaml));
    ASSERT_TRUE(p) << yaml << ": " << p.error().message();
    auto big = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(1 << 20));
    auto r = qt::RunBounded(60s, [&] { return throughProxy(*p, big); });
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, qt::Sha256(*big)) << c.name;
    std::vector<std::future<Result<std::string>>> many;
    std::vector<std::string> wants;
    for (int i = 0; i < 4; ++i) {
      auto d = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(100 * 1024 + size_t(i)));
      wants.push_back(qt::Sha256(*d));
      auto proxy = *p;
      many.push_back(std::async(std::launch::async,
                                [proxy, d] { return qt::RunBounded(60s, [&] { return throughProxy(proxy, d); }); }));
    }
    for (int i = 0; i < 4; ++i) {
      auto got = many[size_t(i)].get();
      ASSERT_TRUE(got) << c.name << " stream " << i << ": " << got.error().message();
      EXPECT_EQ(*got, wants[size_t(i)]) << c.name << " stream " << i;
    }
    for (size_t n : {size_t{64}, size_t{1000}, size_t{4000}}) {
      auto u = qt::RunBounded(20s, [&] { return udpThroughProxy(*p, n, udpEcho.port); });
      ASSERT_TRUE(u) << c.name << " udp " << n << ": " << u.error().message();
      EXPECT_EQ(*u, n) << c.name;
    }
    auto* h = adapterOf(*p);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Client()->Connects(), 1u) << c.name;
    if (c.name == "brutal") EXPECT_EQ(h->Client()->BrutalRate(), 6'250'000u) << "50 Mbps, the server's receive rate";
    EXPECT_EQ(tun.Streams(), std::vector<std::string>(5, "echo.example:80")) << c.name;
    (void)(*l)->Close();
  }
}

// Destinations as the server is asked for them, and the end of the adapter.
TEST(Hysteria2OutboundTest, DestinationsAndClose) {
  RegisterHysteria2();
  EchoTunnel tun;
  listener::hysteria2::Hysteria2Server s;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "secret"}};
  auto l = listener::hysteria2::Listener::New(s, tun);
  ASSERT_TRUE(l) << l.error().message();
  const auto port = AddrPort::Parse((*l)->AddrList()[0])->Port();
  auto p = ParseProxy(YAML::Load(fmt::format(
      "{{type: hysteria2, name: h, server: 127.0.0.1, port: {}, password: secret, skip-cert-verify: true}}", port)));
  ASSERT_TRUE(p) << p.error().message();
  auto small = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(1000));
  struct Case {
    std::string host;
    std::string ip;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "192.0.2.7", "192.0.2.7:80"},
      {"", "2001:db8::9", "[2001:db8::9]:80"},
      // Neither a host nor an IP: the name "<nil>" is what the server is asked for.
      {"", "", "<nil>:80"},
      {"named.example", "192.0.2.7", "named.example:80"},
  };
  for (const auto& c : cases) {
    auto r = qt::RunBounded(20s, [&] {
      return throughProxy(*p, small, c.host, c.ip.empty() ? IpAddr() : *IpAddr::Parse(c.ip));
    });
    ASSERT_TRUE(r) << c.want << ": " << r.error().message();
    EXPECT_EQ(tun.Streams().back(), c.want);
  }
  auto* h = adapterOf(*p);
  ASSERT_NE(h, nullptr);
  auto conn = h->Client()->Connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(h->Close());
  EXPECT_TRUE(common::base::testing::Eventually([&] { return bool(conn->CloseReason()); }));
  auto after = qt::RunBounded(10s, [&] { return throughProxy(*p, small); });
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(transport::hysteria2::ErrClientClosed())) << after.error().message();
  (void)(*l)->Close();
}

}  // namespace
}  // namespace lunvo::adapter::outbound
