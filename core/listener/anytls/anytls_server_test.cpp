// The AnyTLS server end to end with our own client, as a profile's proxy map sets it up: 1 MiB
// from nginx with its digest checked, several streams at once, sessions reused one after
// another, UDP round a socat echo, the server's padding scheme reaching the client, the user
// reaching the dispatcher, and the refusals of the listener and of the preamble.
#include "listener/anytls/anytls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "adapter/outbound/anytls/anytls.h"
#include "component/tls/tls_testing.h"
#include "listener/inbound/server_entries.h"
#include "listener/sing_vmess/server_testing.h"
#include "listener/testing/handshake_deadline.h"
#include "listener/testing/listener_testing.h"
#include "testing/peers.h"
#include "testing/sanitized.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::anytls {
namespace {

using namespace std::chrono_literals;
namespace st = servertest;
namespace tlstest = component::tls::tlstest;
using Client = adapter::outbound::AnyTLS;

class AnyTLSServerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { site_ = new st::Site(st::Site::Start()); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  AnyTLSServer settings() const {
    AnyTLSServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Users = {{"alice", "a-pass"}, {"bob", "b-pass"}};
    s.Certificate = leaf_.cert_pem;
    s.PrivateKey = leaf_.key_pem;
    return s;
  }
  static Result<std::shared_ptr<Client>> client(uint16_t port, const std::string& extra = "") {
    return st::OutboundFromYaml<adapter::outbound::AnyTLSOption>(
        fmt::format("{{{}name: a, type: anytls, server: 127.0.0.1, port: {}, password: a-pass, sni: localhost, "
                    "skip-cert-verify: true, udp: true}}",
                    extra.empty() ? "" : extra + ", ", port),
        [](const adapter::outbound::AnyTLSOption& o) { return adapter::outbound::NewAnyTLS(o); });
  }
  static st::Site* site_;
  tlstest::Issued leaf_ = tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  listener::testing::ScopedDirect direct_;
};
st::Site* AnyTLSServerTest::site_ = nullptr;

uint16_t portOf(const Listener& l) { return st::PortOf(l.AddrList().at(0)); }

TEST_F(AnyTLSServerTest, OurClientFetchesAMiB) {
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(settings(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(portOf(**l));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), st::FetchThrough(*c, site_->nginx.port)), site_->digest);
  // One after another: the second stream rides the first one's session.
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), st::FetchThrough(*c, site_->nginx.port)), site_->digest);
  EXPECT_EQ((*c)->Client().Pool().SessionCount(), 1u);
  (void)(*c)->Close();
}

TEST_F(AnyTLSServerTest, ConcurrentStreams) {
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(settings(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(portOf(**l));
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::future<std::string>> all;
  for (int i = 0; i < 4; ++i) {
    all.push_back(std::async(std::launch::async, [&] {
      return RunSync(DefaultRuntime().executor(), st::FetchThrough(*c, site_->nginx.port));
    }));
  }
  for (auto& f : all) EXPECT_EQ(f.get(), site_->digest);
  EXPECT_GE((*c)->Client().Pool().SessionCount(), 1u);
  EXPECT_LE((*c)->Client().Pool().SessionCount(), 4u);
  (void)(*c)->Close();
}

// A socat UDP echo on loopback (one peer: the first sender's datagrams come back).
struct SocatEcho {
  uint16_t port = 0;
  lunvo::testing::Process proc;
  static SocatEcho Start() {
    SocatEcho e;
    if (!lunvo::testing::HaveProgram("/usr/bin/socat")) return e;
    e.port = lunvo::testing::FreePort(true);
    e.proc = lunvo::testing::Process(
        {"timeout", "60", "socat", fmt::format("UDP4-LISTEN:{},bind=127.0.0.1", e.port), "PIPE"});
    return e;
  }
};

Task<std::string> udpRoundTrip(std::shared_ptr<Client> c, uint16_t port, std::string payload) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = port;
  auto pc = co_await c->ListenPacketContext(Context::Background(), m);
  if (!pc) co_return "listen: " + pc.error().message();
  const Addr to = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), port));
  std::string got;
  std::vector<std::byte> buf(2048);
  // The echo may not be bound yet when the first datagram comes.
  for (int i = 0; i < 10 && got.empty(); ++i) {
    auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(payload)), to);
    if (!w) co_return "write: " + w.error().message();
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (r) got.assign(reinterpret_cast<const char*>(buf.data()), r->first);
  }
  (void)(*pc)->Close();
  co_return got;
}

TEST_F(AnyTLSServerTest, UdpRoundTripsASocatEcho) {
  auto echo = SocatEcho::Start();
  ASSERT_NE(echo.port, 0);
  auto l = Listener::New(settings(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(portOf(**l));
  ASSERT_TRUE(c) << c.error().message();
  const std::string payload = "datagram over anytls";
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), udpRoundTrip(*c, echo.port, payload)), payload);
  (void)(*c)->Close();
}

// The server's own scheme goes to the client with the first session; the next preamble
// already takes its padding length from it.
TEST_F(AnyTLSServerTest, ServerSchemeReachesTheClient) {
  ASSERT_NE(site_->nginx.port, 0);
  auto s = settings();
  s.PaddingScheme = "stop=3\n0=40-40\n1=200-300\n2=100-100";
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(portOf(**l));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), st::FetchThrough(*c, site_->nginx.port)), site_->digest);
  EXPECT_EQ((*c)->Client().Padding()->Load()->RawScheme, s.PaddingScheme);
  const auto next = transport::anytls::BuildPreamble(transport::anytls::PasswordHash("a-pass"),
                                                     (*c)->Client().Padding()->Load().get());
  EXPECT_EQ(next.size(), 34u + 40u);
  (void)(*c)->Close();
}

// Notes what reaches the dispatcher.
class RecordingTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    seen.push_back(*m);
    (void)conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    seen.push_back(*m);
    p->Drop();
  }
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
  std::vector<constant::Metadata> snapshot() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<constant::Metadata> seen;
};

Task<std::string> dialAndRead(std::shared_ptr<Client> c, std::string host, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Host = std::move(host);
  m->DstPort = port;
  auto conn = co_await c->DialContext(Context::Background(), m);
  if (!conn) co_return "dial: " + conn.error().message();
  std::array<std::byte, 1> one{};
  (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto r = co_await (*conn)->Read(one);  // ends once the dispatcher closed it, or at once when refused
  co_return r ? std::string("data") : r.error().message();
}

// The destination travels as a name; the dispatcher sees it with the user and the default
// inbound name.
TEST_F(AnyTLSServerTest, UserAndHostReachTheDispatcher) {
  RecordingTunnel rec;
  auto l = Listener::New(settings(), rec);
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(portOf(**l), "password: b-pass");
  ASSERT_TRUE(c);
  (void)RunSync(DefaultRuntime().executor(), dialAndRead(*c, "site.example", 8443));
  auto seen = rec.snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].InName, "DEFAULT-ANYTLS");
  EXPECT_EQ(seen[0].InUser, "bob");
  EXPECT_EQ(seen[0].Type, constant::Type::AnyTLS);
  EXPECT_EQ(seen[0].Host, "site.example");
  EXPECT_EQ(seen[0].DstPort, 8443);
  (void)(*c)->Close();
}

// An unknown password gets nothing back, and no close right after the preamble that would tell
// a prober it was read: the server drains the connection until the handshake deadline.
TEST_F(AnyTLSServerTest, UnknownPasswordIsDropped) {
  listener::testing::ScopedHandshakeTimeout shortened(1500ms);
  RecordingTunnel rec;
  auto l = Listener::New(settings(), rec);
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(portOf(**l), "password: nobody");
  ASSERT_TRUE(c);
  const auto begun = std::chrono::steady_clock::now();
  const auto got = RunSync(DefaultRuntime().executor(), dialAndRead(*c, "site.example", 80));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_NE(got, "data");
  EXPECT_NE(got, "i/o timeout") << "still open past the handshake deadline";
  EXPECT_GE(took, 1400ms) << "closed right after the preamble";
  EXPECT_TRUE(rec.snapshot().empty());
  (void)(*c)->Close();
}

// Refused settings: New fails with the reason and leaves no socket bound behind it.
TEST_F(AnyTLSServerTest, RefusalsLeaveThePortFree) {
  const uint16_t free1 = lunvo::testing::FreePort(false);
  // A port held by another socket makes the second address fail after the first opened.
  auto holder = Listener::New(settings(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(holder);
  const uint16_t busy = portOf(**holder);
  struct Case {
    std::string name;
    std::function<void(AnyTLSServer&)> set;
    std::string error;  // empty: any error
  };
  const std::vector<Case> cases = {
      {"NoCertificate", [](AnyTLSServer& s) { s.Certificate.clear(); }, "disallow using AnyTLS without certificates config"},
      {"NoKey", [](AnyTLSServer& s) { s.PrivateKey.clear(); }, "disallow using AnyTLS without certificates config"},
      {"BadScheme", [](AnyTLSServer& s) { s.PaddingScheme = "no scheme here"; }, "incorrect padding scheme format"},
      {"SecondAddressBusy", [&](AnyTLSServer& s) { s.Listen = fmt::format("127.0.0.1:{},127.0.0.1:{}", free1, busy); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    s.Listen = fmt::format("127.0.0.1:{}", free1);
    c.set(s);
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_FALSE(l);
    if (!c.error.empty()) {
      EXPECT_EQ(l.error().message(), c.error);
    }
    // The first address is free again at once.
    auto again = Listener::New([&] {
      auto ok = settings();
      ok.Listen = fmt::format("127.0.0.1:{}", free1);
      return ok;
    }(), *tunnel::DefaultTunnel());
    ASSERT_TRUE(again) << again.error().message();
    (void)(*again)->Close();
  }
}

TEST_F(AnyTLSServerTest, TwoAddressesShareOneService) {
  ASSERT_NE(site_->nginx.port, 0);
  auto s = settings();
  s.Listen = "127.0.0.1:0,127.0.0.1:0";
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ((*l)->AddrList().size(), 2u);
  for (const auto& a : (*l)->AddrList()) {
    auto c = client(st::PortOf(a));
    ASSERT_TRUE(c);
    EXPECT_EQ(RunSync(DefaultRuntime().executor(), st::FetchThrough(*c, site_->nginx.port)), site_->digest) << a;
    (void)(*c)->Close();
  }
}

TEST_F(AnyTLSServerTest, ConfigIsJson) {
  auto s = settings();
  s.Users = {};
  s.Certificate = "c";
  s.PrivateKey = "k";
  EXPECT_EQ(s.String(), R"({"enable":true,"listen":"127.0.0.1:0","certificate":"c","private-key":"k","ech-key":""})");
  s.Users = {{"u", "p"}};
  s.PaddingScheme = "stop=1";
  EXPECT_EQ(s.String(),
            R"({"enable":true,"listen":"127.0.0.1:0","users":{"u":"p"},"certificate":"c","private-key":"k","ech-key":"","padding-scheme":"stop=1"})");
}

Task<std::string> echoAfterPause(std::shared_ptr<Client> c, std::chrono::milliseconds pause) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Host = "echo.example";
  m->DstPort = 7;
  auto conn = co_await c->DialContext(Context::Background(), m);
  if (!conn) co_return "dial: " + conn.error().message();
  co_await Sleep(pause);
  const std::string ping = "ping";
  if (auto w = co_await (*conn)->Write(std::as_bytes(std::span(ping))); !w) co_return "write: " + w.error().message();
  std::array<std::byte, 4> got{};
  (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto r = co_await common::net::ReadFull(**conn, got);
  if (!r) co_return "read: " + r.error().message();
  co_return std::string(reinterpret_cast<const char*>(got.data()), got.size());
}

// The handshake deadline ends with the preamble: a session and its streams outlive it. The
// deadline leaves room for a first TLS handshake on a slow (sanitized, busy) machine; the pause
// is well past it.
TEST_F(AnyTLSServerTest, SessionsOutliveTheHandshakeDeadline) {
  listener::testing::ScopedHandshakeTimeout shortDeadline(1500ms);
  listener::testing::EchoTunnel echo;
  auto l = Listener::New(settings(), echo);
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(portOf(**l));
  ASSERT_TRUE(c);
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), echoAfterPause(*c, 3500ms)), "ping");
  // The next stream rides the same session, opened more than the deadline ago.
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), echoAfterPause(*c, 0ms)), "ping");
  EXPECT_EQ((*c)->Client().Pool().SessionCount(), 1u);
  (void)(*c)->Close();
}

// Run in a child process of its own (it exhausts the process's descriptors): a client waits in
// the backlog while every accept fails with EMFILE, and the accept loops must not spin on it.
TEST_F(AnyTLSServerTest, AcceptBackoffChild) {
  if (std::getenv("LUNVO_BACKOFF_CHILD") == nullptr) GTEST_SKIP() << "run by AcceptBackoffDoesNotSpin";
  auto l = Listener::New(settings(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l);
  lunvo::listener::testing::ExpectAcceptLoopsBackOff(portOf(**l));
}

TEST(AnyTLSAcceptBackoff, DoesNotSpin) {
#ifdef LUNVO_TESTING_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes need free descriptors of their own while the child holds none";
#endif
  lunvo::listener::testing::RunBackoffChild("AnyTLSServerTest.AcceptBackoffChild");
}

// The "anytls" listeners entry starts this server once registered.
TEST_F(AnyTLSServerTest, ListenerKindStartsTheServer) {
  ASSERT_NE(site_->nginx.port, 0);
  Register();
  auto o = std::make_shared<inbound::AnyTLSOption>();
  o->NameStr = "a";
  o->Listen = "127.0.0.1";
  o->Port = std::to_string(lunvo::testing::FreePort(false));
  o->Users = {{"alice", "a-pass"}};
  o->Certificate = leaf_.cert_pem;
  o->PrivateKey = leaf_.key_pem;
  auto e = inbound::NewAnyTLS(o);
  ASSERT_TRUE(e) << e.error().message();
  auto r = (*e)->Listen(*tunnel::DefaultTunnel());
  ASSERT_TRUE(r) << r.error().message();
  auto c = client(uint16_t(std::stoi(o->Port)));
  ASSERT_TRUE(c);
  EXPECT_EQ(RunSync(DefaultRuntime().executor(), st::FetchThrough(*c, site_->nginx.port)), site_->digest);
  (void)(*c)->Close();
  EXPECT_TRUE((*e)->Close());
}

}  // namespace
}  // namespace lunvo::listener::anytls
