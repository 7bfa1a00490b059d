// A "hysteria" proxy map as a profile writes it: the option rules, then TCP (1 MiB with its
// SHA-256) and UDP through our Hysteria v1 test server on loopback, plain, obfuscated and
// hopping.
#include "adapter/outbound/hysteria/hysteria.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "adapter/parser.h"
#include "testing/peers.h"
#include "transport/hysteria/client/server_testing.h"
#include "transport/quic/congestion/brutal/brutal.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace qt = transport::quic::quictest;
namespace hy = transport::hysteria;

Hysteria* hysteriaOf(const constant::ProxyPtr& p) {
  auto ad = p->Adapter();
  auto* h = dynamic_cast<Hysteria*>(ad.get());
  if (auto* ac = dynamic_cast<AutoCloseProxyAdapter*>(ad.get()); ac && !h) h = dynamic_cast<Hysteria*>(ac->Inner().get());
  return h;
}

std::string text(const hy::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(HysteriaOutboundTest, OptionRules) {
  RegisterHysteria();
  struct Case {
    std::string extra;
    std::string error;  // empty: builds
    uint64_t send = 0, recv = 0;
    std::string auth;
    std::string protocol = "udp";
    uint64_t streamInit = 1'572'864, streamMax = 15'728'640, connInit = 6'710'886, connMax = 67'108'864;
    bool tfo = false;
    std::chrono::seconds hop{10};
    std::vector<std::string> alpn = {"hysteria"};
  };
  const std::vector<Case> cases = {
      {"up: 10 Mbps, down: 20 Mbps", "", 1'250'000, 2'500'000},
      {"up: 10 Mbps, up-speed: 50, down: 20", "", 6'250'000, 2'500'000},
      {"up: 10, down: 20, down-speed: 8", "", 1'250'000, 1'000'000},
      {"up: '', up-speed: 50, down: 20", "invaild upload speed: "},
      {"up: fast, down: 20", "invaild upload speed: fast"},
      {"up: 10, down: slow", "invaild download speed: slow"},
      {"up: 10, down: 20, auth: c2VjcmV0, auth-str: other", "", 1'250'000, 2'500'000, "secret"},
      {"up: 10, down: 20, auth-str: plain", "", 1'250'000, 2'500'000, "plain"},
      {"up: 10, down: 20, auth: '%%%'", "illegal base64 data at input byte 0"},
      {"up: 10, down: 20, protocol: udp, obfs-protocol: wechat-video", "", 1'250'000, 2'500'000, "", "wechat-video"},
      {"up: 10, down: 20, protocol: ''", "", 1'250'000, 2'500'000, "", "udp"},
      {"up: 10, down: 20, recv-window: 1000000", "", 1'250'000, 2'500'000, "", "udp", 1'572'864, 15'728'640,
       1'000'000, 1'000'000},
      {"up: 10, down: 20, recv-window-conn: 500000", "", 1'250'000, 2'500'000, "", "udp", 500'000, 500'000,
       6'710'886, 67'108'864},
      {"up: 10, down: 20, fast-open: true", "", 1'250'000, 2'500'000, "", "udp", 1'572'864, 15'728'640, 6'710'886,
       67'108'864, true},
      {"up: 10, down: 20, hop-interval: 30", "", 1'250'000, 2'500'000, "", "udp", 1'572'864, 15'728'640, 6'710'886,
       67'108'864, false, std::chrono::seconds(30)},
      {"up: 10, down: 20, alpn: [h3, hy]", "", 1'250'000, 2'500'000, "", "udp", 1'572'864, 15'728'640, 6'710'886,
       67'108'864, false, std::chrono::seconds(10), {"h3", "hy"}},
      {"up: 10, down: 20, ech-opts: {enable: true}", "ech-opts: Encrypted Client Hello is not available over QUIC"},
      {"up: 10, down: 20, hop-interval: -1", "hop-interval must be positive"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(YAML::Load("{type: hysteria, name: h, server: 127.0.0.1, port: 1, " + c.extra + "}"));
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.extra;
      EXPECT_NE(p.error().message().find(c.error), std::string::npos) << c.extra << ": " << p.error().message();
      continue;
    }
    ASSERT_TRUE(p) << c.extra << ": " << p.error().message();
    auto* h = hysteriaOf(*p);
    ASSERT_NE(h, nullptr) << c.extra;
    const auto& o = h->Client().Options();
    EXPECT_EQ(o.SendBPS, c.send) << c.extra;
    EXPECT_EQ(o.RecvBPS, c.recv) << c.extra;
    EXPECT_EQ(text(o.Auth), c.auth) << c.extra;
    EXPECT_EQ(o.Protocol, c.protocol) << c.extra;
    EXPECT_EQ(o.QUIC.InitialStreamReceiveWindow, c.streamInit) << c.extra;
    EXPECT_EQ(o.QUIC.MaxStreamReceiveWindow, c.streamMax) << c.extra;
    EXPECT_EQ(o.QUIC.InitialConnectionReceiveWindow, c.connInit) << c.extra;
    EXPECT_EQ(o.QUIC.MaxConnectionReceiveWindow, c.connMax) << c.extra;
    EXPECT_EQ(o.QUIC.KeepAlivePeriod, 10s) << c.extra;
    EXPECT_TRUE(o.QUIC.EnableDatagrams) << c.extra;
    EXPECT_EQ(o.FastOpen, c.tfo) << c.extra;
    EXPECT_EQ(h->ProxyInfo().TFO, c.tfo) << c.extra;
    EXPECT_EQ(o.HopInterval, c.hop) << c.extra;
    EXPECT_EQ(o.TLS.NextProtos, c.alpn) << c.extra;
    EXPECT_EQ(o.TLS.ServerName, "127.0.0.1") << c.extra;
    EXPECT_EQ(o.ServerAddr, "127.0.0.1:1") << c.extra;
    EXPECT_TRUE(h->SupportUDP()) << c.extra;
    EXPECT_FALSE(o.QUIC.DisablePathMTUDiscovery) << c.extra;
    EXPECT_EQ(o.Obfs, nullptr) << c.extra;
    EXPECT_TRUE(o.ServerPorts.empty()) << c.extra;
  }
  // The map a share link converts to: the port as text and "auth_str" for "auth-str".
  {
    auto link = ParseProxy(YAML::Load(R"({"name":"H","type":"hysteria","server":"h","port":"1","sni":"p","obfs":"x",)"
                                      R"("alpn":["h3"],"auth_str":"a","protocol":"udp","up":"10","down":"20",)"
                                      R"("skip-cert-verify":true})"));
    ASSERT_TRUE(link) << link.error().message();
    auto* lh = hysteriaOf(*link);
    ASSERT_NE(lh, nullptr);
    EXPECT_EQ(text(lh->Client().Options().Auth), "a");
    EXPECT_EQ(lh->Client().Options().ServerAddr, "h:1");
    EXPECT_EQ(lh->Client().Options().TLS.ServerName, "p");
  }
  // Keys passed through as written.
  auto p = ParseProxy(YAML::Load("{type: hysteria, name: h, server: example.com, port: 443, up: 1, down: 1, "
                                 "ports: '1000-1002,2000', obfs: key, sni: other.example, disable-mtu-discovery: true}"));
  ASSERT_TRUE(p) << p.error().message();
  auto* h = hysteriaOf(*p);
  ASSERT_NE(h, nullptr);
  const auto& o = h->Client().Options();
  EXPECT_EQ(o.ServerPorts, "1000-1002,2000");
  EXPECT_EQ(o.ServerAddr, "example.com:443");
  EXPECT_EQ(o.TLS.ServerName, "other.example");
  EXPECT_TRUE(o.QUIC.DisablePathMTUDiscovery);
  auto* x = dynamic_cast<const hy::XPlusObfuscator*>(o.Obfs.get());
  ASSERT_NE(x, nullptr);
  // The key is the text's bytes: the worked value of the key "key" and a zero salt.
  hy::XPlusObfuscator same(hy::Bytes{std::byte{'k'}, std::byte{'e'}, std::byte{'y'}});
  std::array<std::byte, 16> salt{};
  EXPECT_EQ(x->KeyStream(salt), same.KeyStream(salt));
}

// The factory's controller holds the rate it is given.
TEST(HysteriaOutboundTest, BrutalAtTheGrantedRate) {
  // A burst holds 2 ms of sending, at least ten 1252-byte datagrams.
  for (auto [bps, burst] : std::vector<std::pair<uint64_t, int64_t>>{{1'000'000, 12'520}, {125'000'000, 250'000}}) {
    auto cc = HysteriaBrutal(bps);
    auto* b = dynamic_cast<transport::quic::congestion::brutal::BrutalSender*>(cc.get());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->PacingBandwidth(), int64_t(bps));
    EXPECT_DOUBLE_EQ(b->AckRate(), 1.0);
    EXPECT_EQ(b->Pacer().MaxBurstSize(), burst);
  }
}

Task<void> writeAll(std::shared_ptr<constant::Conn> c, std::shared_ptr<std::vector<std::byte>> d) {
  auto w = co_await c->Write(*d);
  (void)w;
}

Task<Result<std::string>> throughProxy(constant::ProxyPtr p, uint16_t port, std::shared_ptr<std::vector<std::byte>> data) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = port;
  auto c = co_await p->DialContext(Context::Background(), m);
  if (!c) co_return std::unexpected(c.error());
  std::shared_ptr<constant::Conn> sc = std::move(*c);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, writeAll(sc, data), logOnError);
  std::vector<std::byte> got(data->size());
  size_t have = 0;
  while (have < got.size()) {
    auto n = co_await sc->Read(std::span(got).subspan(have));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(Error::New("short echo"));
    have += *n;
  }
  (void)sc->Close();
  co_return qt::Sha256(got);
}

// A 3000-byte payload (fragmented) to the echo and back, read into a 1500-byte buffer, then a
// whole one.
Task<Result<std::vector<size_t>>> udpThroughProxy(constant::ProxyPtr p, uint16_t echoPort) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = echoPort;
  auto pc = co_await p->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return std::unexpected(pc.error());
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), echoPort));
  std::vector<size_t> got;
  for (size_t size : {size_t(3000), size_t(700)}) {
    auto data = qt::RandomBytes(size);
    auto w = co_await (*pc)->WriteTo(data, to);
    if (!w) co_return std::unexpected(w.error());
    if (*w != size) co_return std::unexpected(Error::New("short write"));
    std::vector<std::byte> buf(1500);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) co_return std::unexpected(r.error());
    if (!std::equal(buf.begin(), buf.begin() + long(r->first), data.begin())) co_return std::unexpected(Error::New("echo differs"));
    if (r->second.String() != to.String()) co_return std::unexpected(Error::New("from " + r->second.String()));
    got.push_back(r->first);
  }
  (void)(*pc)->Close();
  co_return got;
}

TEST(HysteriaOutboundTest, ProfileMapThroughOurServer) {
  RegisterHysteria();
  auto tcp = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(tcp.port, 0) << "socat TCP echo did not start";
  auto udp = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(udp.port, 0) << "UDP echo did not start";
  qt::Pki pki;
  struct Case {
    std::string name;
    std::string obfs;
    bool wechat = false;
    int ports = 1;
  };
  const std::vector<Case> cases = {{"plain", ""}, {"xplus", "obfs-password"}, {"wechat", "", true},
                                   {"hopping", "hop-key", false, 3}};
  for (const auto& c : cases) {
    hy::hytest::ServerOptions so;
    so.Auth = "secret";
    if (!c.obfs.empty()) so.Obfs = std::make_shared<hy::XPlusObfuscator>(hy::Bytes(
                             reinterpret_cast<const std::byte*>(c.obfs.data()),
                             reinterpret_cast<const std::byte*>(c.obfs.data()) + c.obfs.size()));
    so.WeChat = c.wechat;
    so.Ports = c.ports;
    auto srv = hy::hytest::Server::Start(pki.ServerTls({"hysteria"}), so);
    ASSERT_TRUE(srv) << srv.error().message();
    auto ports = (*srv)->Ports();
    std::string extra;
    if (!c.obfs.empty()) extra += ", obfs: " + c.obfs;
    if (c.wechat) extra += ", protocol: wechat-video";
    if (c.ports > 1) extra += fmt::format(", ports: '{},{},{}', hop-interval: 1", ports[0], ports[1], ports[2]);
    auto yaml = fmt::format("{{type: hysteria, name: h, server: 127.0.0.1, port: {}, up: 100 Mbps, down: 100 Mbps, "
                            "auth-str: secret, skip-cert-verify: true, sni: localhost{}}}", ports[0], extra);
    auto p = ParseProxy(YAML::Load(yaml));
    ASSERT_TRUE(p) << yaml << ": " << p.error().message();
    auto big = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(1 << 20));
    auto r = qt::RunBounded(60s, [&] { return throughProxy(*p, tcp.port, big); });
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, qt::Sha256(*big)) << c.name;
    auto u = qt::RunBounded(30s, [&] { return udpThroughProxy(*p, udp.port); });
    ASSERT_TRUE(u) << c.name << ": " << u.error().message();
    EXPECT_EQ(*u, (std::vector<size_t>{1500, 700})) << c.name << ": the rest of a longer payload is dropped";
    auto hellos = (*srv)->Hellos();
    ASSERT_EQ(hellos.size(), 1u) << c.name;
    EXPECT_EQ(hellos[0].SendBPS, 12'500'000u) << c.name;
    EXPECT_EQ(hellos[0].RecvBPS, 12'500'000u) << c.name;
    (void)(*p)->Adapter()->Close();
  }
}

// A wrong password is the server's refusal, and dials after it fail the same way.
TEST(HysteriaOutboundTest, WrongAuthIsRefused) {
  RegisterHysteria();
  qt::Pki pki;
  hy::hytest::ServerOptions so;
  so.RefuseMessage = "who are you";
  auto srv = hy::hytest::Server::Start(pki.ServerTls({"hysteria"}), so);
  ASSERT_TRUE(srv);
  auto yaml = fmt::format("{{type: hysteria, name: h, server: 127.0.0.1, port: {}, up: 10, down: 10, auth-str: nope, "
                          "skip-cert-verify: true}}", (*srv)->Ports()[0]);
  auto p = ParseProxy(YAML::Load(yaml));
  ASSERT_TRUE(p) << p.error().message();
  auto data = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(10));
  for (int i = 0; i < 2; ++i) {
    auto r = qt::RunBounded(20s, [&] { return throughProxy(*p, 9, data); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "auth error: who are you");
  }
  EXPECT_EQ((*srv)->Hellos().size(), 2u);
}

}  // namespace
}  // namespace lunvo::adapter::outbound
