// The Trojan server end to end: our own client over every front, the trojan client and the
// v2ray client over TLS each fetch 1 MiB from nginx through it, UDP goes round an echo; and
// the listener's refusals and its rebuild on the same port.
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include "adapter/outbound/trojan/trojan.h"
#include "common/structure/structure.h"
#include "component/tls/tls_testing.h"
#include "listener/inbound/server_entries.h"
#include "listener/sing_vmess/server_testing.h"
#include "listener/testing/listener_testing.h"
#include "listener/trojan/trojan.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::trojan {
namespace {

namespace st = servertest;
namespace tlstest = component::tls::tlstest;

uint16_t portOf(const std::string& addr) { return st::PortOf(addr); }

// Port 0 lets the system choose, so tests read the real port from AddrList. The record has no
// certificate and no Shadowsocks layer, and New refuses it until a test adds one.
TrojanServer baseSettings() {
  TrojanServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {TrojanUser{"alice", "a-pass"}};
  return s;
}

Result<std::shared_ptr<adapter::outbound::Trojan>> client(uint16_t port, const std::string& extra) {
  return st::OutboundFromYaml<adapter::outbound::TrojanOption>(
      fmt::format("{{{}name: t, server: 127.0.0.1, port: {}, password: a-pass, udp: true}}",
                  extra.empty() ? "" : extra + ", ", port),
      [](const adapter::outbound::TrojanOption& o) { return adapter::outbound::NewTrojan(o); });
}

Task<std::string> fetchThrough(std::shared_ptr<adapter::outbound::Trojan> t, uint16_t site) {
  return st::FetchThrough(std::move(t), site);
}

// One way of reaching the server, described from both ends: tls, ws, grpc and ss shape the
// listener, while ours is the matching client YAML. The name becomes part of a test name, so it is
// limited to letters, digits and underscores.
struct Front {
  std::string name;
  bool tls = true;
  std::string ws, grpc;
  bool ss = false;
  std::string ours;
};

// Both halves of a row must agree on path, service name, method and password, or the fetch fails.
// Plain TLS has to stay first, because the tests with outside clients use kFronts[0].
const Front kFronts[] = {
    {"tls", true, "", "", false, "sni: localhost, skip-cert-verify: true"},
    {"ws_tls", true, "/ws", "", false, "sni: localhost, skip-cert-verify: true, network: ws, ws-opts: {path: /ws}"},
    {"grpc_tls", true, "", "svc", false,
     "sni: localhost, skip-cert-verify: true, network: grpc, grpc-opts: {grpc-service-name: svc}"},
    {"ss_tls", true, "", "", true,
     "sni: localhost, skip-cert-verify: true, ss-opts: {enabled: true, method: aes-128-gcm, password: ss-pass}"},
};

// Serves both the parameterised test and the plain TEST_F ones. The latter have no parameter and
// must not call GetParam.
class TrojanServerTest : public ::testing::TestWithParam<Front> {
protected:
  // Runs once per registered suite, not once per program: the instantiated fronts and the TEST_F
  // tests count as two suites, so the site is started and deleted for each.
  static void SetUpTestSuite() { site_ = new st::Site(st::Site::Start()); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  TrojanServer settings(const Front& f) {
    auto s = baseSettings();
    if (f.tls) {
      s.Certificate = leaf_.cert_pem;
      s.PrivateKey = leaf_.key_pem;
    }
    // An empty path or service name passes through unchanged and leaves that transport out, so a
    // row names only what it uses.
    s.WsPath = f.ws;
    s.GrpcServiceName = f.grpc;
    if (f.ss) s.TrojanSSOption = {true, "aes-128-gcm", "ss-pass"};
    return s;
  }
  // gtest builds a new fixture object for every test; the site is static so that the tests of a
  // suite share it, while the certificate is issued anew each time.
  static st::Site* site_;
  tlstest::Issued leaf_ = tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  listener::testing::ScopedDirect direct_;
};
st::Site* TrojanServerTest::site_ = nullptr;

TEST_P(TrojanServerTest, OurClientFetchesThroughIt) {
  const Front& f = GetParam();
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(settings(f), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  // The listener was asked for port 0, so the client needs the port that was really bound.
  auto t = client(portOf((*l)->AddrList()[0]), f.ours);
  ASSERT_TRUE(t) << t.error().message();
  // The fetch yields a digest rather than the body, so one string comparison covers the whole
  // download.
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), fetchThrough(*t, site_->nginx.port)), site_->digest);
}

// Uses the row's name instead of its index, giving names such as
// Fronts/TrojanServerTest.OurClientFetchesThroughIt/ws_tls.
INSTANTIATE_TEST_SUITE_P(Fronts, TrojanServerTest, ::testing::ValuesIn(kFronts),
                         [](const auto& i) { return i.param.name; });

TEST_F(TrojanServerTest, TheTrojanClientFetchesThroughIt) {
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(settings(kFronts[0]), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t socks = lunvo::testing::FreePort(false);
  // The client offers a local proxy port and is told to skip certificate checks, as the leaf is
  // issued by the test itself.
  const std::string conf = fmt::format(
      R"({{"run_type":"client","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1","remote_port":{},
 "password":["a-pass"],"log_level":2,"ssl":{{"verify":false,"verify_hostname":false,"sni":"localhost"}}}})",
      socks, portOf((*l)->AddrList()[0]));
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/lunvo-trojan-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the client starts and reads it.
  std::ofstream(dir + "/client.json") << conf;
  // The timeout command ends the client after 60 s even if the test gets stuck.
  lunvo::testing::Process p({"timeout", "60", "trojan", "-c", dir + "/client.json"});
  // The process needs time to open its port; fetching earlier could be refused and look like a
  // server fault.
  ASSERT_TRUE(lunvo::testing::WaitTcp(socks, 5000));
  auto got = listener::testing::Curl({"-s", "--socks5-hostname", fmt::format("127.0.0.1:{}", socks),
                                      fmt::format("http://127.0.0.1:{}/1m.bin", site_->nginx.port)});
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(st::Sha256(got.out), site_->digest);
  std::filesystem::remove_all(dir);
}

TEST_F(TrojanServerTest, V2rayFetchesAndEchoesThroughIt) {
  ASSERT_NE(site_->nginx.port, 0);
  auto echo = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(echo.port, 0);
  auto l = Listener::New(settings(kFronts[0]), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const std::string outbound = fmt::format(
      R"({{"protocol":"trojan","settings":{{"servers":[{{"address":"127.0.0.1","port":{},"password":"a-pass"}}]}},
 "streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"allowInsecure":true,"serverName":"localhost"}}}}}})",
      portOf((*l)->AddrList()[0]));
  // The argument selects the protocol for which a free port is sought: false for TCP, true for
  // UDP.
  const uint16_t tcpPort = lunvo::testing::FreePort(false), udpPort = lunvo::testing::FreePort(true);
  // The client gets one local TCP port that leads to nginx and one local UDP port that leads to
  // the echo, both through the same Trojan outbound.
  auto v2 = st::V2ray::Start(st::V2rayClientConfig(tcpPort, site_->nginx.port, udpPort, echo.port, outbound));
  ASSERT_TRUE(lunvo::testing::WaitTcp(tcpPort, 5000));
  auto got = listener::testing::Curl({"-s", fmt::format("http://127.0.0.1:{}/1m.bin", tcpPort)});
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(st::Sha256(got.out), site_->digest);
  EXPECT_EQ(st::UdpRoundTrip(udpPort, "ping over trojan"), "ping over trojan");
}

TEST(TrojanListener, Refusals) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(TrojanServer&);
    std::string error;
  };
  // Each case starts from fresh base settings and makes at most one change. The first changes
  // nothing, since the base already lacks any protection. Messages are compared in full, so
  // rewording one in the server breaks this test.
  const Case cases[] = {
      {"nothing to protect it", [](TrojanServer&) {}, "disallow using Trojan without both certificates/reality/ss config"},
      {"ss without password", [](TrojanServer& s) { s.TrojanSSOption.Enabled = true; }, "empty password"},
      {"certificate without key", [](TrojanServer& s) { s.Certificate = "x"; }, "tls: certificate given without private-key"},
  };
  for (const auto& c : cases) {
    auto s = baseSettings();
    c.edit(s);
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().message(), c.error) << c.name;
  }
}

TEST(TrojanListener, ShadowsocksLayerAloneServesPlainTcpAndRebuildsOnItsPort) {
  listener::testing::ScopedDirect direct;
  auto s = baseSettings();
  s.TrojanSSOption = {true, "", "ss-pass"};  // the method defaults to AES-128-GCM
  // The port is fixed here, not 0, so the second round has to bind the very port the first one
  // used. That works only if Close has really given it up.
  s.Listen = fmt::format("127.0.0.1:{}", lunvo::testing::FreePort(false));
  for (int i = 0; i < 2; ++i) {
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << i << ": " << l.error().message();
    EXPECT_TRUE((*l)->Close());
  }
}

TEST(TrojanRegister, TheListenerKindStartsTheServer) {
  // Registration comes first so that Listen on the option below finds a runner for its kind.
  Register();
  auto o = std::make_shared<inbound::TrojanOption>();
  o->NameStr = "t";
  o->Listen = "127.0.0.1";
  o->Port = std::to_string(lunvo::testing::FreePort(false));
  o->Users = {inbound::TrojanUser{"alice", "a-pass"}};
  auto e = inbound::NewTrojan(o);
  ASSERT_TRUE(e);
  auto r = (*e)->Listen(*tunnel::DefaultTunnel());
  // The first attempt has neither certificate nor Shadowsocks layer, and the refusal from New must
  // come through the listener entry unchanged.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disallow using Trojan without both certificates/reality/ss config");
  // The entry shares this option record with the test, so the change is seen by the next Listen
  // without building a new entry. It also shows that a failed start can be retried.
  o->SSOption = {true, "", "ss-pass"};
  r = (*e)->Listen(*tunnel::DefaultTunnel());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*e)->Address(), "127.0.0.1:" + o->Port);
  EXPECT_TRUE((*e)->Close());
}

}  // namespace
}  // namespace lunvo::listener::trojan
