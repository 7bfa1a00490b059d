// The VMess server end to end: our own client and the v2ray client fetch 1 MiB from nginx
// through it over every front, and UDP goes round a socat-free echo; plus the listener's life
// (a rebuild on the same port, a failed start that frees what it opened) and its refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <thread>

#include <yaml-cpp/yaml.h>

#include "adapter/outbound/vmess/vmess.h"
#include "common/structure/structure.h"
#include "component/tls/tls_testing.h"
#include "listener/sing_vmess/server_testing.h"
#include "listener/sing_vmess/vmess.h"
#include "listener/inbound/server_entries.h"
#include "listener/testing/listener_testing.h"
#include "testing/sanitized.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::sing_vmess {
namespace {

namespace st = servertest;
namespace tlstest = component::tls::tlstest;

constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The leaf is issued when a Certs is built, so certificate and key in one object belong together.
// The fixture below holds one per test, and Refusals makes its own.
struct Certs {
  tlstest::Issued leaf = tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
};

// Port 0 lets the kernel choose, so a test that uses these settings as they are must read the real
// port back from AddrList().
config::VmessServer baseSettings() {
  config::VmessServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {config::VmessUser{"alice", std::string(kUuid), 0}};
  return s;
}

uint16_t portOf(const std::string& addr) { return st::PortOf(addr); }

Result<std::shared_ptr<adapter::outbound::Vmess>> client(uint16_t port, const std::string& extra) {
  return st::OutboundFromYaml<adapter::outbound::VmessOption>(
      fmt::format("{{{}name: v, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, cipher: auto, udp: true}}",
                  extra.empty() ? "" : extra + ", ", port, kUuid),
      [](const adapter::outbound::VmessOption& o) { return adapter::outbound::NewVmess(o); });
}

Task<std::string> fetchThrough(std::shared_ptr<adapter::outbound::Vmess> v, uint16_t site) {
  return st::FetchThrough(std::move(v), site);
}

// One transport in three spellings that must agree: the server's settings (tls, ws, grpc), our
// client's YAML keys and v2ray's network name. An empty ws or grpc leaves that transport out. The
// name becomes part of the test name, so gtest wants it unique and made of letters, digits and
// underscores.
struct Front {
  std::string name;
  bool tls = false;
  std::string ws, grpc;
  std::string ours;     // our client's extra keys
  std::string network;  // v2ray's stream network
};

// The plain TCP entry has to stay first: the legacy and multiplexing tests take kFronts[0] and
// describe no stream settings to v2ray.
const Front kFronts[] = {
    {"tcp", false, "", "", "", "tcp"},
    {"tls", true, "", "", "tls: true, skip-cert-verify: true, servername: localhost", "tcp"},
    {"ws", false, "/ws", "", "network: ws, ws-opts: {path: /ws}", "ws"},
    {"ws_tls", true, "/ws", "", "network: ws, tls: true, skip-cert-verify: true, servername: localhost, ws-opts: {path: /ws}", "ws"},
    {"grpc_tls", true, "", "svc",
     "network: grpc, tls: true, skip-cert-verify: true, servername: localhost, grpc-opts: {grpc-service-name: svc}", "grpc"},
};

// Serves both TEST_P and TEST_F. gtest treats these as two suites, Fronts/VmessServerTest and
// VmessServerTest, so the site is started and torn down once for each. The TEST_F bodies run
// without a parameter and must not call GetParam().
class VmessServerTest : public ::testing::TestWithParam<Front> {
protected:
  // One nginx serves a whole suite; the tests only read from it, so they can share its port and
  // the digest of its file.
  static void SetUpTestSuite() { site_ = new st::Site(st::Site::Start()); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  config::VmessServer settings(const Front& f) {
    auto s = baseSettings();
    if (f.tls) {
      s.Certificate = certs_.leaf.cert_pem;
      s.PrivateKey = certs_.leaf.key_pem;
    }
    s.WsPath = f.ws;
    s.GrpcServiceName = f.grpc;
    return s;
  }
  static st::Site* site_;
  Certs certs_;
  listener::testing::ScopedDirect direct_;
};
st::Site* VmessServerTest::site_ = nullptr;

TEST_P(VmessServerTest, OurClientFetchesThroughIt) {
  const Front& f = GetParam();
  // Without a site there is nothing to fetch, so the test stops here instead of failing later on a
  // digest that says nothing about VMess.
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(settings(f), *tunnel::DefaultTunnel());
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a listener.
  ASSERT_TRUE(l) << l.error().message();
  auto v = client(portOf((*l)->AddrList()[0]), f.ours);
  ASSERT_TRUE(v) << v.error().message();
  // Comparing digests covers length and order as well: one byte lost, repeated or swapped between
  // the relay's buffers changes the result.
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), fetchThrough(*v, site_->nginx.port)), site_->digest);
  EXPECT_TRUE((*l)->Close());
}

// The path is curl to v2ray's local TCP port, v2ray to our listener over the front, and the
// listener to nginx. The UDP port leads the same way to the echo server.
TEST_P(VmessServerTest, V2rayFetchesAndEchoesThroughIt) {
  const Front& f = GetParam();
  ASSERT_NE(site_->nginx.port, 0);
  auto echo = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(echo.port, 0);
  auto l = Listener::New(settings(f), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  // Builds the inside of streamSettings piece by piece. For ws_tls it ends as
  // "network":"ws","security":"tls","tlsSettings":{...},"wsSettings":{"path":"/ws"}. Pieces that
  // go through fmt double their braces; the TLS piece is appended as it stands and must not.
  std::string stream = fmt::format(R"("network":"{}")", f.network);
  if (f.tls) stream += R"(,"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"localhost"})";
  if (!f.ws.empty()) stream += fmt::format(R"(,"wsSettings":{{"path":"{}"}})", f.ws);
  if (!f.grpc.empty()) stream += fmt::format(R"(,"grpcSettings":{{"serviceName":"{}"}})", f.grpc);
  const std::string outbound = fmt::format(
      R"({{"protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","alterId":0,"security":"aes-128-gcm"}}]}}]}},"streamSettings":{{{}}}}})",
      portOf((*l)->AddrList()[0]), kUuid, stream);
  // Both ports are picked before v2ray starts, because they have to be written into its
  // configuration.
  const uint16_t tcpPort = lunvo::testing::FreePort(false), udpPort = lunvo::testing::FreePort(true);
  auto v2 = st::V2ray::Start(st::V2rayClientConfig(tcpPort, site_->nginx.port, udpPort, echo.port, outbound));
  // A v2ray that cannot use its configuration never opens the port. For gRPC that counts as a
  // missing feature and skips the test; for the other fronts it is a failure.
  if (!lunvo::testing::WaitTcp(tcpPort, 5000)) {
    if (f.network == "grpc") GTEST_SKIP() << "this v2ray has no gRPC transport";
    FAIL() << "v2ray did not start";
  }
  auto got = listener::testing::Curl({"-s", fmt::format("http://127.0.0.1:{}/1m.bin", tcpPort)});
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(st::Sha256(got.out), site_->digest);
  EXPECT_EQ(st::UdpRoundTrip(udpPort, "ping over vmess"), "ping over vmess");
}

// alterId above 0: our client seals the legacy header under the UUID itself, v2ray under one of
// the alter ids drawn from it.
TEST_F(VmessServerTest, LegacyHeaderFromOurClientAndFromV2ray) {
  ASSERT_NE(site_->nginx.port, 0);
  // Plain TCP, so the header format is the only thing that differs from the parametrised tests.
  // The server's AlterID has to be raised too, since the request reader takes legacy headers only
  // for users whose alterId is above 0.
  auto s = settings(kFronts[0]);
  s.Users[0].AlterID = 4;
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = portOf((*l)->AddrList()[0]);
  // The legacy header is the same kind each time while the body's cipher changes, so a failure
  // naming one cipher points at the body and not at the header.
  for (const char* cipher : {"aes-128-gcm", "aes-128-cfb", "none"}) {
    auto v = client(port, fmt::format("alterId: 4, cipher: {}", cipher));
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(RunSync(DefaultRuntime().executor(), fetchThrough(*v, site_->nginx.port)), site_->digest) << cipher;
  }
  auto echo = lunvo::testing::UdpEcho::Start();
  const std::string outbound = fmt::format(
      R"({{"protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","alterId":4,"security":"aes-128-gcm"}}]}}]}}}})",
      port, kUuid);
  const uint16_t tcpPort = lunvo::testing::FreePort(false), udpPort = lunvo::testing::FreePort(true);
  auto v2 = st::V2ray::Start(st::V2rayClientConfig(tcpPort, site_->nginx.port, udpPort, echo.port, outbound));
  ASSERT_TRUE(lunvo::testing::WaitTcp(tcpPort, 5000));
  auto got = listener::testing::Curl({"-s", fmt::format("http://127.0.0.1:{}/1m.bin", tcpPort)});
  EXPECT_EQ(st::Sha256(got.out), site_->digest);
  EXPECT_EQ(st::UdpRoundTrip(udpPort, "legacy udp"), "legacy udp");
}

// v2ray's multiplexing: one VMess stream (command 3) carries Mux.Cool sessions, which the shared
// handler unwraps into streams and associations of their own.
TEST_F(VmessServerTest, V2rayMultiplexedSessions) {
  // The server gets no setting for multiplexing: only the client's configuration asks for it, and
  // the listener has to recognise it from the command in the request.
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(settings(kFronts[0]), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto echo = lunvo::testing::UdpEcho::Start();
  const std::string outbound = fmt::format(
      R"({{"protocol":"vmess","mux":{{"enabled":true,"concurrency":4}},"settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","alterId":0,"security":"aes-128-gcm"}}]}}]}}}})",
      portOf((*l)->AddrList()[0]), kUuid);
  const uint16_t tcpPort = lunvo::testing::FreePort(false), udpPort = lunvo::testing::FreePort(true);
  auto v2 = st::V2ray::Start(st::V2rayClientConfig(tcpPort, site_->nginx.port, udpPort, echo.port, outbound));
  ASSERT_TRUE(lunvo::testing::WaitTcp(tcpPort, 5000));
  // Two fetches in a row through one v2ray process, so the end of the first session must leave the
  // server able to carry the next.
  for (int i = 0; i < 2; ++i) {
    auto got = listener::testing::Curl({"-s", fmt::format("http://127.0.0.1:{}/1m.bin", tcpPort)});
    EXPECT_EQ(st::Sha256(got.out), site_->digest) << i;
  }
  EXPECT_EQ(st::UdpRoundTrip(udpPort, "muxed udp"), "muxed udp");
}

INSTANTIATE_TEST_SUITE_P(Fronts, VmessServerTest, ::testing::ValuesIn(kFronts),
                         [](const auto& i) { return i.param.name; });

// Each round closes its listener and opens the next on the same port without a pause, so a port
// still held after Close() returns makes the following New fail. With a fixed port, AddrList()
// must give back exactly the text of Listen.
TEST(VmessListener, RebuildOnTheSamePortWorksAtOnce) {
  const uint16_t port = lunvo::testing::FreePort(false);
  auto s = baseSettings();
  s.Listen = fmt::format("127.0.0.1:{}", port);
  for (int i = 0; i < 3; ++i) {
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << i << ": " << l.error().message();
    EXPECT_EQ((*l)->AddrList(), std::vector<std::string>{s.Listen});
    EXPECT_TRUE((*l)->Close());
  }
}

// The blocker holds the second address while the first is free, so New fails with one socket
// possibly open already. If that socket leaked, the last New on port a alone would fail. The
// blocker has to stay alive until the first New has returned.
TEST(VmessListener, AFailedStartFreesThePortsItOpened) {
  const uint16_t a = lunvo::testing::FreePort(false);
  auto blocker = Listener::New(baseSettings(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(blocker);
  auto s = baseSettings();
  s.Listen = fmt::format("127.0.0.1:{},{}", a, (*blocker)->AddrList()[0]);  // the second is taken
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_FALSE(l);
  s.Listen = fmt::format("127.0.0.1:{}", a);
  auto again = Listener::New(s, *tunnel::DefaultTunnel());
  EXPECT_TRUE(again) << again.error().message();
}

// The port drawn second is listed first, so the expected order is that of the Listen string and
// not that of the draw.
TEST(VmessListener, TwoAddressesInListenOrder) {
  auto s = baseSettings();
  const uint16_t a = lunvo::testing::FreePort(false), b = lunvo::testing::FreePort(false);
  s.Listen = fmt::format("127.0.0.1:{},127.0.0.1:{}", b, a);
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->AddrList(), (std::vector<std::string>{fmt::format("127.0.0.1:{}", b), fmt::format("127.0.0.1:{}", a)}));
}

TEST(VmessListener, Refusals) {
  Certs certs;
  struct Case {
    const char* name;
    void (*edit)(config::VmessServer&, const Certs&);
    std::string error;
  };
  const Case cases[] = {
      {"certificate without key", [](config::VmessServer& s, const Certs& c) { s.Certificate = c.leaf.cert_pem; },
       "tls: certificate given without private-key"},
      {"key without certificate", [](config::VmessServer& s, const Certs& c) { s.PrivateKey = c.leaf.key_pem; },
       "tls: private-key given without certificate"},
      {"reality with certificate",
       [](config::VmessServer& s, const Certs& c) {
         s.Certificate = c.leaf.cert_pem;
         s.PrivateKey = c.leaf.key_pem;
         s.RealityConfig.PrivateKey = "SMqEz5VY6hGLVaT0ybdNQDOKQ5JMDM-oTcl8szBbuFI";
         s.RealityConfig.Dest = "127.0.0.1:443";
       },
       "certificate is unavailable in reality"},
      {"reality with client auth",
       [](config::VmessServer& s, const Certs& c) {
         s.ClientAuthCert = c.leaf.cert_pem;
         s.RealityConfig.PrivateKey = "SMqEz5VY6hGLVaT0ybdNQDOKQ5JMDM-oTcl8szBbuFI";
         s.RealityConfig.Dest = "127.0.0.1:443";
       },
       "client-auth is unavailable in reality"},
      {"bad uuid", [](config::VmessServer& s, const Certs&) { s.Users[0].UUID = "nope"; }, "invalid UUID (length 4)"},
  };
  for (const auto& c : cases) {
    auto s = baseSettings();
    c.edit(s, certs);
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().message(), c.error) << c.name;
  }
}

// Run in a child process of its own (it exhausts the process's descriptors): a client waits in
// the backlog while every accept fails with EMFILE, and the accept loops must not spin on it.
TEST(VmessAcceptBackoff, Child) {
  if (std::getenv("LUNVO_BACKOFF_CHILD") == nullptr) GTEST_SKIP() << "run by VmessAcceptBackoff.DoesNotSpin";
  auto l = Listener::New(baseSettings(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l);
  lunvo::listener::testing::ExpectAcceptLoopsBackOff(portOf((*l)->AddrList()[0]));
}

TEST(VmessAcceptBackoff, DoesNotSpin) {
#ifdef LUNVO_TESTING_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes need free descriptors of their own while the child holds none";
#endif
  lunvo::listener::testing::RunBackoffChild("VmessAcceptBackoff.Child");
}

TEST(VmessRegister, TheListenerKindAndTheTopLevelInboundStartTheServer) {
  Register();
  auto o = std::make_shared<inbound::VmessOption>();
  o->NameStr = "v";
  o->Listen = "127.0.0.1";
  o->Port = std::to_string(lunvo::testing::FreePort(false));
  o->Users = {inbound::VmessUser{"alice", std::string(kUuid), 0}};
  auto e = inbound::NewVmess(o);
  ASSERT_TRUE(e);
  auto r = (*e)->Listen(*tunnel::DefaultTunnel());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*e)->Address(), "127.0.0.1:" + o->Port);
  EXPECT_TRUE((*e)->Close());
  const std::string port = std::to_string(lunvo::testing::FreePort(false));
  ReCreateVmess(fmt::format("vmess://alice:{}@127.0.0.1:{}", kUuid, port), *tunnel::DefaultTunnel());
  // The only sign of success taken from the URL form is that its port accepts a connection within
  // two seconds.
  EXPECT_TRUE(lunvo::testing::WaitTcp(uint16_t(std::stoi(port)), 2000));
  ReCreateVmess("", *tunnel::DefaultTunnel());
}

}  // namespace
}  // namespace lunvo::listener::sing_vmess
