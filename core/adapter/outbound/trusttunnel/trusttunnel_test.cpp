// A "trusttunnel" proxy map as a profile writes it: the option rules (TLS name, ALPN, ECH, the
// pool's limits), then against our TrustTunnel server on loopback over HTTP/2 and over HTTP/3:
// 1 MiB from nginx with its SHA-256 checked, UDP through a UDP echo, tunnels sharing one HTTP
// connection, the pool opening more as its limits say and never more than 64; and the same
// fetch and echo through the "trusttunnel" listener and the engine's dispatcher.
#include "adapter/outbound/trusttunnel/trusttunnel.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "adapter/inbound/listen.h"
#include "adapter/parser.h"
#include "common/base/testing/testing.h"
#include "common/net/relay.h"
#include "component/ca/key_pair_loader.h"
#include "component/dialer/dialer.h"
#include "component/http/tls_conn.h"
#include "component/tls/server_ctx.h"
#include "component/tls/tls_testing.h"
#include "listener/testing/listener_testing.h"
#include "listener/trusttunnel/trusttunnel.h"
#include "testing/peers.h"
#include "transport/trusttunnel/packet_conn.h"
#include "transport/trusttunnel/server.h"
#include "tunnel/tunnel.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace tt = transport::trusttunnel;
namespace tlstest = component::tls::tlstest;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string randomBytes(size_t n, uint32_t stream) {
  std::mt19937 rng(stream);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The adapter a proxy map builds (through the auto-closing wrapper the factory adds).
std::shared_ptr<TrustTunnel> adapterOf(const constant::ProxyPtr& p) {
  auto ad = p->Adapter();
  auto* t = dynamic_cast<TrustTunnel*>(ad.get());
  if (auto* ac = dynamic_cast<AutoCloseProxyAdapter*>(ad.get()); ac && !t) {
    return std::dynamic_pointer_cast<TrustTunnel>(ac->Inner());
  }
  return std::dynamic_pointer_cast<TrustTunnel>(ad);
}

TEST(TrustTunnelOutboundTest, OptionRules) {
  RegisterTrustTunnel();
  struct Case {
    std::string extra;
    std::string error;  // empty: builds
    std::string host = "127.0.0.1";
    std::vector<std::string> alpn = {"h2"};
    tt::PoolLimits limits = {8, 5, 0};
    bool udp = false;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"sni: tunnel.example", "", "tunnel.example"},
      {"alpn: [h2, http/1.1]", "", "127.0.0.1", {"h2", "http/1.1"}},
      {"alpn: [http/1.1]", "require alpn h2"},
      {"quic: true, alpn: [h2]", "require alpn h3"},
      {"udp: true", "", "127.0.0.1", {"h2"}, {8, 5, 0}, true},
      // Any limit given: the three as they are, the unset ones zero.
      {"max-streams: 4", "", "127.0.0.1", {"h2"}, {0, 0, 4}},
      {"max-connections: 2, min-streams: 1", "", "127.0.0.1", {"h2"}, {2, 1, 0}},
      {"max-connections: -1", "", "127.0.0.1", {"h2"}, {-1, 0, 0}},
      {"ech-opts: {enable: true, config: '%%%'}", "base64 decode ech config string failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Nothing listens on port 1: construction does no network work, so it still builds.
    auto p = ParseProxy(YAML::Load("{type: trusttunnel, name: t, server: 127.0.0.1, port: 1, username: u, "
                                   "password: p, " + c.extra + "}"));
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_NE(p.error().message().find(c.error), std::string::npos) << p.error().message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    auto t = adapterOf(*p);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->TLSSettings().Host, c.host);
    EXPECT_EQ(t->TLSSettings().NextProtos, c.alpn);
    EXPECT_EQ(t->Pool().Limits(), c.limits);
    EXPECT_EQ(t->Pool().Clients().size(), 1u);
    EXPECT_EQ(t->ClientOptions().Server, "127.0.0.1:1");
    EXPECT_EQ(t->SupportUDP(), c.udp);
    EXPECT_TRUE(t->SupportUOT());
    EXPECT_EQ((*p)->Type(), constant::AdapterType::TrustTunnel);
  }
}

// The keys the client and its pool read are handed on as they are.
TEST(TrustTunnelOutboundTest, ClientOptionsFromTheMap) {
  RegisterTrustTunnel();
  auto p = ParseProxy(YAML::Load(
      "{type: trusttunnel, name: t, server: '::1', port: 8443, username: u, password: 'p:w', health-check: true, "
      "quic: true, congestion-controller: bbr, cwnd: 32, bbr-profile: aggressive, max-connections: 3, "
      "min-streams: 2, max-streams: 9, client-fingerprint: chrome, fingerprint: '', skip-cert-verify: true}"));
  ASSERT_TRUE(p) << p.error().message();
  auto t = adapterOf(*p);
  ASSERT_NE(t, nullptr);
  const auto& o = t->ClientOptions();
  EXPECT_EQ(o.Server, "[::1]:8443");
  EXPECT_EQ(o.Username, "u");
  EXPECT_EQ(o.Password, "p:w");
  EXPECT_TRUE(o.HealthCheck);
  EXPECT_TRUE(o.QUIC);
  EXPECT_EQ(o.QUICCongestionControl, "bbr");
  EXPECT_EQ(o.QUICCwnd, 32);
  EXPECT_EQ(o.QUICBBRProfile, "aggressive");
  EXPECT_EQ(t->Pool().Limits(), (tt::PoolLimits{3, 2, 9}));
  EXPECT_EQ(t->TLSSettings().Host, "::1");
  EXPECT_EQ(t->TLSSettings().NextProtos, std::vector<std::string>{"h3"});
  EXPECT_EQ(t->TLSSettings().ClientFingerprint, "chrome");
  EXPECT_TRUE(t->TLSSettings().SkipCertVerify);
  EXPECT_EQ(o.DialOptions().size(), t->DialOptions().size());
  EXPECT_EQ((*p)->Addr(), "[::1]:8443");
}

// Our server's inbound side: TCP tunnels are relayed to their destinations, datagrams sent to
// theirs and each answer written back from where it came.
class RelayHandler final : public tt::Handler {
public:
  Task<void> NewConnection(Context ctx, NetConnPtr conn, tt::ConnRecord record) override {
    auto up = co_await component::dialer::DialContext(ctx, "tcp", record.Destination.String());
    if (!up) {
      (void)conn->Close();
      co_return;
    }
    co_await common::net::Relay(std::move(conn), std::move(*up));
  }
  Task<void> NewPacketConnection(Context ctx, NetPacketConnPtr conn, tt::ConnRecord) override {
    auto sock = adapter::inbound::ListenPacket(co_await asio::this_coro::executor, ctx, "udp", "127.0.0.1:0");
    if (!sock) {
      (void)conn->Close();
      co_return;
    }
    NetPacketConnPtr out = std::move(*sock);
    std::vector<std::byte> buf(70000);
    for (;;) {
      auto d = co_await conn->ReadFrom(buf);
      if (!d) break;
      auto w = co_await out->WriteTo(std::span(buf).first(d->first), d->second);
      if (!w) break;
      (void)out->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      auto answer = co_await out->ReadFrom(buf);
      if (!answer) break;
      auto back = co_await conn->WriteTo(std::span(buf).first(answer->first), answer->second);
      if (!back) break;
    }
    (void)out->Close();
    (void)conn->Close();
  }
};

// Over HTTP/2 on TLS (false) and over HTTP/3 (true).
class TrustTunnelThroughOurServer : public ::testing::TestWithParam<bool> {
protected:
  bool quic() const { return GetParam(); }
  void SetUp() override {
    RegisterTrustTunnel();
    tt::ServiceOptions o;
    o.Users = {{"alice", "a-pass"}};
    o.Handler = std::make_shared<RelayHandler>();
    o.NewPacketConn = [](NetConnPtr tunnel) -> NetPacketConnPtr {
      return std::make_unique<tt::ServerPacketConn>(std::move(tunnel));
    };
    service_ = tt::Service::New(std::move(o));
    auto keys = component::ca::NewTLSKeyPairLoader(leaf_.cert_pem, leaf_.key_pem);
    ASSERT_TRUE(keys);
    component::tls::ServerOptions so;
    so.Certificate = *keys;
    so.ALPN = {"h2"};
    auto ctx = component::http::NewTlsServerContext(std::move(so));
    ASSERT_TRUE(ctx);
    auto ln = adapter::inbound::Listen(DefaultRuntime().ConnIo(), Context(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto udp = adapter::inbound::ListenPacket(DefaultRuntime().ConnIo(), Context(), "udp", "127.0.0.1:0");
    ASSERT_TRUE(udp);
    port_ = quic() ? (*udp)->LocalAddr().Port() : (*ln)->ListenAddr().Port();
    auto cert = (*keys)();
    ASSERT_TRUE(cert);
    component::tls::Config quicTls;
    quicTls.Certificates.push_back(**cert);
    quicTls.NextProtos = {"h3"};
    auto started = service_->Start(std::move(*ln), std::move(*udp), tt::TlsHandshakeWith(*ctx), quicTls);
    ASSERT_TRUE(started) << started.error().message();
  }
  void TearDown() override {
    if (service_) (void)service_->Close();
  }

  Result<constant::ProxyPtr> proxy(const std::string& extra = "") const {
    auto yaml = fmt::format("{{type: trusttunnel, name: t, server: 127.0.0.1, port: {}, username: alice, "
                            "password: a-pass, sni: localhost, skip-cert-verify: true, udp: true, quic: {}{}{}}}",
                            port_, quic(), extra.empty() ? "" : ", ", extra);
    return ParseProxy(YAML::Load(yaml));
  }

  tlstest::Issued leaf_ = tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  tt::ServicePtr service_;
  uint16_t port_ = 0;
};

constant::MetadataPtr tcpTo(uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = port;
  return m;
}

// GET path from nginx through one tunnel, to the end of the response; the body.
Task<Result<std::string>> fetch(constant::ProxyPtr p, uint16_t port, std::string path) {
  auto c = co_await p->DialContext(Context::Background(), tcpTo(port));
  if (!c) co_return Fail(c.error());
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  std::string got;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await (*c)->Read(buf);
    if (!r) {
      if (r.error().Is(errors::EOF_())) break;
      co_return Fail(r.error());
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (void)(*c)->Close();
  const auto head = got.find("\r\n\r\n");
  if (head == std::string::npos || !got.starts_with("HTTP/1.1 200")) co_return Fail("bad response: " + got.substr(0, 200));
  co_return got.substr(head + 4);
}

// One datagram of each size to the echo through one UDP tunnel; the answers.
Task<Result<std::vector<std::string>>> udpRoundTrips(constant::ProxyPtr p, constant::MetadataPtr m, uint16_t echo,
                                                     std::vector<std::string> payloads) {
  auto pc = co_await p->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return Fail(pc.error());
  const auto to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), echo));
  std::vector<std::string> answers;
  std::vector<std::byte> buf(70000);
  for (const auto& msg : payloads) {
    if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to); !w) co_return Fail(w.error());
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    if (r->second.String() != to.String()) co_return Fail("answer from " + r->second.String());
    answers.emplace_back(reinterpret_cast<const char*>(buf.data()), r->first);
  }
  (void)(*pc)->Close();
  co_return answers;
}

TEST_P(TrustTunnelThroughOurServer, MiBFromNginxKeepsItsDigest) {
  auto web = testing::Nginx::StartWith("location / { root www; }");
  ASSERT_NE(web.port, 0) << "nginx did not start";
  std::filesystem::create_directories(web.prefix + "/www");
  const std::string big = randomBytes(1 << 20, 1);
  std::ofstream(web.prefix + "/www/big", std::ios::binary) << big;
  auto p = proxy();
  ASSERT_TRUE(p) << p.error().message();
  auto body = RunSync(ex(), fetch(*p, web.port, "/big"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), big.size());
  EXPECT_EQ(sha256(*body), sha256(big));
}

TEST_P(TrustTunnelThroughOurServer, UdpRoundTripsASocatEcho) {
  auto echo = testing::UdpEcho::Start();
  ASSERT_NE(echo.port, 0) << "socat UDP echo did not start";
  auto p = proxy();
  ASSERT_TRUE(p) << p.error().message();
  const std::vector<std::string> payloads = {"x", randomBytes(1200, 2), randomBytes(9000, 3), std::string()};
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = echo.port;
  auto got = RunSync(ex(), udpRoundTrips(*p, m, echo.port, payloads));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, payloads);

  // A tunnel whose first datagram is larger than a packet buffer: the server reads it whole.
  auto large = RunSync(ex(), udpRoundTrips(*p, m, echo.port, {randomBytes(30000, 4), "after"}));
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(*large, (std::vector<std::string>{randomBytes(30000, 4), "after"}));

  // A destination given by name is resolved here before the tunnel is opened.
  auto named = std::make_shared<constant::Metadata>();
  named->NetWork = constant::NetWork::UDP;
  named->Host = "localhost";
  named->DstPort = echo.port;
  auto again = RunSync(ex(), udpRoundTrips(*p, named, echo.port, {"by name"}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(named->DstIP.IsLoopback()) << named->DstIP.String();
}

// Opens a tunnel to the echo and makes sure it is established (a byte each way).
Task<Result<constant::ConnPtr>> openEstablished(constant::ProxyPtr p, uint16_t echo) {
  auto c = co_await p->DialContext(Context::Background(), tcpTo(echo));
  if (!c) co_return Fail(c.error());
  std::array<std::byte, 1> b{std::byte{'!'}};
  if (auto w = co_await (*c)->Write(b); !w) co_return Fail(w.error());
  (void)(*c)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
  if (auto r = co_await (*c)->Read(b); !r) co_return Fail(r.error());
  (void)(*c)->SetReadDeadline(kNoDeadline);
  co_return std::move(*c);
}

TEST_P(TrustTunnelThroughOurServer, PoolReusesAndGrowsItsConnections) {
  auto echo = testing::SocatTcpEcho::Start();
  ASSERT_NE(echo.port, 0);
  struct Case {
    const char* name;
    std::string limits;
    size_t tunnels;
    size_t wantConnections;
  } cases[] = {
      // The defaults: five tunnels on the first connection before a second one.
      {"defaults, five tunnels", "", 5, 1},
      {"defaults, six tunnels", "", 6, 2},
      {"one tunnel per connection, at most three", "max-connections: 3, min-streams: 1", 5, 3},
      // Limits that bound nothing still stop at 64 HTTP connections.
      {"no bound but the pool's own", "max-connections: 0, min-streams: 1, max-streams: 0", 66, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = proxy(c.limits);
    ASSERT_TRUE(p) << p.error().message();
    std::vector<constant::ConnPtr> held;
    std::set<std::string> connections;
    for (size_t i = 0; i < c.tunnels; ++i) {
      auto t = RunSync(ex(), openEstablished(*p, echo.port));
      ASSERT_TRUE(t) << "tunnel " << i << ": " << t.error().message();
      // A tunnel's local address is its HTTP connection's.
      connections.insert((*t)->LocalAddr().String());
      held.push_back(std::move(*t));
    }
    EXPECT_EQ(connections.size(), c.wantConnections);
    EXPECT_EQ(adapterOf(*p)->Pool().Clients().size(), c.wantConnections);
    // With every tunnel closed, the next one rides the first connection again.
    const std::string first = held[0]->LocalAddr().String();
    for (auto& t : held) (void)t->Close();
    auto next = RunSync(ex(), openEstablished(*p, echo.port));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ((*next)->LocalAddr().String(), first);
    (void)(*next)->Close();
    EXPECT_TRUE((*p)->Adapter()->Close());
  }
}

TEST_P(TrustTunnelThroughOurServer, WrongPasswordFailsTheTunnelsNotTheDials) {
  auto echo = testing::SocatTcpEcho::Start();
  ASSERT_NE(echo.port, 0);
  auto yaml = fmt::format("{{type: trusttunnel, name: t, server: 127.0.0.1, port: {}, username: alice, password: wrong, "
                          "sni: localhost, skip-cert-verify: true, quic: {}}}",
                          port_, quic());
  auto p = ParseProxy(YAML::Load(yaml));
  ASSERT_TRUE(p) << p.error().message();
  auto t = RunSync(ex(), openEstablished(*p, echo.port));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "unexpected status code: 407");
  // The UDP tunnel opens at once too; its first read reports the refusal.
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = echo.port;
  auto u = RunSync(ex(), udpRoundTrips(*p, m, echo.port, {"refused"}));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "unexpected status code: 407");
}

INSTANTIATE_TEST_SUITE_P(HttpVersions, TrustTunnelThroughOurServer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "h3" : "h2"; });

// Our TrustTunnel inbound in front of the engine's dispatcher (routed DIRECT): the listener the
// "trusttunnel" listeners entry starts.
class TrustTunnelOutboundListenerTest : public ::testing::TestWithParam<bool> {};

TEST_P(TrustTunnelOutboundListenerTest, FetchAndEchoThroughTheDispatcher) {
  const bool quic = GetParam();
  RegisterTrustTunnel();
  listener::testing::ScopedDirect direct;
  auto web = testing::Nginx::StartWith("location / { root www; }");
  ASSERT_NE(web.port, 0) << "nginx did not start";
  std::filesystem::create_directories(web.prefix + "/www");
  const std::string big = randomBytes(1 << 20, 5);
  std::ofstream(web.prefix + "/www/big", std::ios::binary) << big;
  auto echo = testing::UdpEcho::Start();
  ASSERT_NE(echo.port, 0) << "UDP echo did not start";
  const auto leaf =
      tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  listener::trusttunnel::TrustTunnelServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "a-pass"}};
  s.Certificate = leaf.cert_pem;
  s.PrivateKey = leaf.key_pem;
  s.Network = {"tcp", "udp"};
  auto l = listener::trusttunnel::Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  // The TCP address first, then the UDP one.
  ASSERT_EQ((*l)->AddrList().size(), 2u);
  const auto port = AddrPort::Parse((*l)->AddrList()[quic ? 1 : 0])->Port();
  auto p = ParseProxy(YAML::Load(fmt::format("{{type: trusttunnel, name: t, server: 127.0.0.1, port: {}, "
                                             "username: alice, password: a-pass, sni: localhost, "
                                             "skip-cert-verify: true, udp: true, quic: {}}}",
                                             port, quic)));
  ASSERT_TRUE(p) << p.error().message();
  auto body = RunSync(ex(), fetch(*p, web.port, "/big"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(sha256(*body), sha256(big));

  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = echo.port;
  // The shared inbound handler reads datagrams into 16 KiB: the largest sent stays below.
  const std::vector<std::string> payloads = {"one", randomBytes(1400, 6), randomBytes(16000, 7)};
  auto got = RunSync(ex(), udpRoundTrips(*p, m, echo.port, payloads));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, payloads);
  (void)(*l)->Close();
}

INSTANTIATE_TEST_SUITE_P(HttpVersions, TrustTunnelOutboundListenerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "h3" : "h2"; });

}  // namespace
}  // namespace lunvo::adapter::outbound
