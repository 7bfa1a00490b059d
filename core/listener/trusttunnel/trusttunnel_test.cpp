// The TrustTunnel server inbound with our own client: 1 MiB from nginx through the dispatcher with
// its digest checked, what the dispatcher learns of a tunnel (inbound, user, destination), the
// set-up refusals with their texts, a failed start leaving no port bound, several addresses,
// client certificates, the "trusttunnel" listeners entry, and accept loops that back off.
#include "listener/trusttunnel/trusttunnel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "component/dialer/dialer.h"
#include "component/tls/tls_testing.h"
#include "listener/inbound/server_entries.h"
#include "listener/sing_vmess/server_testing.h"
#include "listener/testing/listener_testing.h"
#include "testing/log_capture.h"
#include "testing/peers.h"
#include "testing/sanitized.h"
#include "component/ca/key_pair_loader.h"
#include "component/ca/pool.h"
#include "transport/trusttunnel/client.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::trusttunnel {
namespace {

using namespace std::chrono_literals;
namespace st = servertest;
namespace tlstest = component::tls::tlstest;
namespace tt = transport::trusttunnel;

class TrustTunnelServerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { site_ = new st::Site(st::Site::Start()); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  TrustTunnelServer settings() const {
    TrustTunnelServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Users = {{"alice", "a-pass"}};
    s.Certificate = leaf_.cert_pem;
    s.PrivateKey = leaf_.key_pem;
    return s;
  }
  static tt::ClientOptions options(uint16_t port) {
    tt::ClientOptions o;
    o.Dialer = std::make_shared<component::dialer::Dialer>();
    o.Server = fmt::format("127.0.0.1:{}", port);
    o.Username = "alice";
    o.Password = "a-pass";
    o.TLSConfig = std::make_shared<transport::tls::TLSConfig>();
    o.TLSConfig->Host = "localhost";
    o.TLSConfig->SkipCertVerify = true;
    return o;
  }
  static tt::ClientPtr client(uint16_t port) {
    auto c = tt::Client::New(Context::Background(), options(port));
    return c ? *c : nullptr;
  }
  // The digest of /1m.bin fetched through a tunnel of c, or what went wrong.
  static std::string fetch(const tt::ClientPtr& c) {
    auto conn = c->Dial(Context::Background(), fmt::format("127.0.0.1:{}", site_->nginx.port));
    auto d = RunSync(DefaultRuntime().executor(), fetchDigest(conn.get()));
    (void)conn->Close();
    return d;
  }
  static Task<std::string> fetchDigest(NetConn* c) {
    const std::string req = "GET /1m.bin HTTP/1.0\r\nHost: x\r\n\r\n";
    auto w = co_await c->Write(std::as_bytes(std::span(req)));
    if (!w) co_return "write: " + w.error().message();
    std::string all;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n && n.error().Is(errors::EOF_())) break;
      if (!n) co_return fmt::format("read after {} bytes: {}", all.size(), n.error().message());
      all.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    auto at = all.find("\r\n\r\n");
    if (at == std::string::npos) co_return fmt::format("no response head in {} bytes", all.size());
    co_return st::Sha256(std::string_view(all).substr(at + 4));
  }
  static st::Site* site_;
  tlstest::Issued leaf_ = tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  listener::testing::ScopedDirect direct_;
};
st::Site* TrustTunnelServerTest::site_ = nullptr;

uint16_t portOf(const std::string& addr) { return st::PortOf(addr); }

TEST_F(TrustTunnelServerTest, FetchesAMiBThroughTheDispatcher) {
  ASSERT_NE(site_->nginx.port, 0);
  auto l = Listener::New(settings(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ((*l)->AddrList().size(), 1u);
  auto c = client(portOf((*l)->AddrList()[0]));
  ASSERT_TRUE(c);
  EXPECT_EQ(fetch(c), site_->digest);
  EXPECT_EQ(fetch(c), site_->digest);  // the next tunnel on the same connection
  c->Close();
}

TEST_F(TrustTunnelServerTest, DispatcherSeesInboundUserAndDestination) {
  listener::testing::MetadataRecorder recorder;
  auto l = Listener::New(settings(), recorder);
  ASSERT_TRUE(l) << l.error().message();
  auto c = client(portOf((*l)->AddrList()[0]));
  for (const char* target : {"example.com:443", "[::ffff:192.0.2.7]:53", "[2001:db8::1]:80"}) {
    auto conn = c->Dial(Context::Background(), target);
    std::array<std::byte, 1> b{};
    (void)RunSync(DefaultRuntime().executor(), conn->Read(b));  // the recorder closes it
  }
  auto seen = recorder.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Type, constant::Type::TrustTunnel);
  EXPECT_EQ(seen[0].InName, "DEFAULT-TRUSTTUNNEL");
  EXPECT_EQ(seen[0].InUser, "alice");
  EXPECT_EQ(seen[0].Host, "example.com");
  EXPECT_EQ(seen[0].DstPort, 443);
  EXPECT_EQ(seen[0].SrcIP.String(), "127.0.0.1");
  // A mapped IPv4 destination reaches the rules as IPv4.
  EXPECT_EQ(seen[1].DstIP.String(), "192.0.2.7");
  EXPECT_EQ(seen[1].DstPort, 53);
  EXPECT_EQ(seen[2].DstIP.String(), "2001:db8::1");
  EXPECT_EQ(seen[2].Host, "");
  c->Close();
}

struct SetupCase {
  const char* name;
  std::function<void(TrustTunnelServer&)> change;
  std::string error;  // exact text; "" : starts
};

class SetupTest : public TrustTunnelServerTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupTest, RefusesWithItsText) {
  auto s = settings();
  GetParam().change(s);
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  if (GetParam().error.empty()) {
    ASSERT_TRUE(l) << l.error().message();
    return;
  }
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Server, SetupTest,
    ::testing::Values(
        SetupCase{"no_certificate",
                  [](TrustTunnelServer& s) { s.Certificate.clear(), s.PrivateKey.clear(); },
                  "disallow using TrustTunnel without certificates config"},
        SetupCase{"no_certificate_udp_only",
                  [](TrustTunnelServer& s) {
                    s.Certificate.clear(), s.PrivateKey.clear();
                    s.Network = {"udp"};
                  },
                  "disallow using TrustTunnel without certificates config"},
        SetupCase{"certificate_without_key", [](TrustTunnelServer& s) { s.PrivateKey.clear(); },
                  "disallow using TrustTunnel without certificates config"},
        SetupCase{"network_in_upper_case", [](TrustTunnelServer& s) { s.Network = {"TCP4"}; }, ""},
        SetupCase{"bad_address", [](TrustTunnelServer& s) { s.Listen = "not-an-ip:1"; },
                  "invalid network address: not-an-ip:1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A key that does not belong to the certificate, and one that is no key: the loader's text.
TEST_F(TrustTunnelServerTest, BadKeyPairIsRefused) {
  auto other = tlstest::IssueSelfSigned("other");
  for (const std::string& key : {other.key_pem, std::string("not a key")}) {
    auto s = settings();
    s.PrivateKey = key;
    auto l = Listener::New(s, *tunnel::DefaultTunnel());
    ASSERT_FALSE(l);
    EXPECT_FALSE(l.error().message().empty());
    // The same error as the loader itself gives: nothing of ours in between.
    auto loader = component::ca::NewTLSKeyPairLoader(s.Certificate, s.PrivateKey);
    std::string direct = loader ? ((*loader)() ? "" : (*loader)().error().message()) : loader.error().message();
    EXPECT_EQ(l.error().message(), direct);
  }
}

// Client authorities that cannot be loaded: the loader's own text.
TEST_F(TrustTunnelServerTest, BadClientAuthorityIsRefused) {
  auto s = settings();
  s.ClientAuthType = "require-and-verify";
  s.ClientAuthCert = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_FALSE(l);
  auto direct = component::ca::LoadCertificates(s.ClientAuthCert);
  ASSERT_FALSE(direct);
  EXPECT_EQ(l.error().message(), direct.error().message());
}

// A failure on a later address closes what the earlier ones opened: the first port binds again.
TEST_F(TrustTunnelServerTest, FailedStartLeavesNoPortBound) {
  auto busy = Listener::New(settings(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(busy);
  const uint16_t first = lunvo::testing::FreePort(false);
  auto s = settings();
  s.Listen = fmt::format("127.0.0.1:{},{}", first, (*busy)->AddrList()[0]);
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().HasCode(std::errc::address_in_use)) << l.error().message();
  s.Listen = fmt::format("127.0.0.1:{}", first);
  auto again = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(again) << again.error().message();
}

TEST_F(TrustTunnelServerTest, EveryAddressServes) {
  ASSERT_NE(site_->nginx.port, 0);
  auto s = settings();
  s.Listen = "127.0.0.1:0,127.0.0.2:0";
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_TRUE(addrs[0].starts_with("127.0.0.1:")) << addrs[0];
  EXPECT_TRUE(addrs[1].starts_with("127.0.0.2:")) << addrs[1];
  auto o = options(portOf(addrs[1]));
  o.Server = addrs[1];
  auto c = tt::Client::New(Context::Background(), o);
  ASSERT_TRUE(c);
  EXPECT_EQ(fetch(*c), site_->digest);
  (*c)->Close();
  EXPECT_TRUE((*l)->Close());
  // Closed: the port refuses.
  auto after = client(portOf(addrs[0]));
  auto conn = after->Dial(Context::Background(), "127.0.0.1:1");
  std::array<std::byte, 1> b{};
  auto r = RunSync(DefaultRuntime().executor(), conn->Read(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasCode(std::errc::connection_refused)) << r.error().message();
}

// "UDP" alone serves only HTTP/3; "tcp" and "udp" serve both on every address, the TCP
// addresses listed first.
TEST_F(TrustTunnelServerTest, NetworksChooseTheHttpVersions) {
  ASSERT_NE(site_->nginx.port, 0);
  auto s = settings();
  s.Network = {"UDP"};
  auto only = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(only) << only.error().message();
  ASSERT_EQ((*only)->AddrList().size(), 1u);
  const uint16_t udpPort = portOf((*only)->AddrList()[0]);
  auto o = options(udpPort);
  o.QUIC = true;
  auto h3 = tt::Client::New(Context::Background(), o);
  ASSERT_TRUE(h3) << h3.error().message();
  EXPECT_EQ(fetch(*h3), site_->digest);
  (*h3)->Close();
  EXPECT_EQ(lunvo::testing::ConnectLoopback(udpPort), -1) << "no TCP listener on the port";

  s.Network = {"tcp", "udp"};
  s.Listen = "127.0.0.1:0,127.0.0.2:0";
  auto both = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(both) << both.error().message();
  const auto addrs = (*both)->AddrList();
  ASSERT_EQ(addrs.size(), 4u);
  EXPECT_TRUE(addrs[0].starts_with("127.0.0.1:") && addrs[2].starts_with("127.0.0.1:")) << addrs[0] << " " << addrs[2];
  EXPECT_TRUE(addrs[1].starts_with("127.0.0.2:") && addrs[3].starts_with("127.0.0.2:")) << addrs[1] << " " << addrs[3];
  auto tcpClient = client(portOf(addrs[0]));
  EXPECT_EQ(fetch(tcpClient), site_->digest);
  tcpClient->Close();
  auto q = options(portOf(addrs[3]));
  q.Server = addrs[3];
  q.QUIC = true;
  auto udpClient = tt::Client::New(Context::Background(), q);
  ASSERT_TRUE(udpClient);
  EXPECT_EQ(fetch(*udpClient), site_->digest);
  (*udpClient)->Close();
}

// An ECH key with UDP served: the QUIC TLS stack cannot use it, and says so.
TEST_F(TrustTunnelServerTest, EchKeyIsRefusedForHttp3) {
  auto s = settings();
  s.Network = {"udp"};
  s.EchKey = "AAAA";
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().starts_with("trusttunnel: ech-key: Encrypted Client Hello is not available over QUIC"))
      << l.error().message();
}

// A client CA with no type given: only clients with a certificate it signed get a tunnel.
TEST_F(TrustTunnelServerTest, ClientCertificateRequiredByItsAuthority) {
  ASSERT_NE(site_->nginx.port, 0);
  auto pki = tlstest::MakePki();
  auto s = settings();
  s.ClientAuthCert = pki.root.cert_pem;
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = portOf((*l)->AddrList()[0]);
  auto bare = client(port);
  EXPECT_NE(fetch(bare), site_->digest);
  bare->Close();
  auto o = options(port);
  auto clientCert = tlstest::Issue({.common_name = "client", .issuer = &pki.root});
  o.TLSConfig->Certificate = clientCert.cert_pem;
  o.TLSConfig->PrivateKey = clientCert.key_pem;
  auto c = tt::Client::New(Context::Background(), o);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(fetch(*c), site_->digest);
  (*c)->Close();
}

// The "trusttunnel" listeners entry starts this server once registered, and says where.
TEST_F(TrustTunnelServerTest, ListenerKindStartsTheServer) {
  ASSERT_NE(site_->nginx.port, 0);
  Register();
  lunvo::testing::LogCapture logs;
  auto o = std::make_shared<inbound::TrustTunnelOption>();
  o->NameStr = "tt";
  o->Listen = "127.0.0.1";
  const uint16_t port = lunvo::testing::FreePort(false);
  o->Port = std::to_string(port);
  o->Users = std::vector<inbound::AuthUser>{{"alice", "a-pass"}};
  o->Certificate = leaf_.cert_pem;
  o->PrivateKey = leaf_.key_pem;
  auto e = inbound::NewTrustTunnel(o);
  ASSERT_TRUE(e) << e.error().message();
  auto r = (*e)->Listen(*tunnel::DefaultTunnel());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logs.Count(fmt::format("TrustTunnel[tt] proxy listening at: 127.0.0.1:{}", port)), 1);
  auto c = client(port);
  EXPECT_EQ(fetch(c), site_->digest);
  c->Close();
  EXPECT_TRUE((*e)->Close());
}

// Run in a child process of its own (it exhausts the process's descriptors): a client waits in
// the backlog while every accept fails with EMFILE, and the accept loops must not spin on it.
TEST_F(TrustTunnelServerTest, AcceptBackoffChild) {
  if (std::getenv("LUNVO_BACKOFF_CHILD") == nullptr) GTEST_SKIP() << "run by TrustTunnelAcceptBackoff.DoesNotSpin";
  auto l = Listener::New(settings(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l);
  lunvo::listener::testing::ExpectAcceptLoopsBackOff(portOf((*l)->AddrList()[0]));
}

TEST(TrustTunnelAcceptBackoff, DoesNotSpin) {
#ifdef LUNVO_TESTING_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes need free descriptors of their own while the child holds none";
#endif
  lunvo::listener::testing::RunBackoffChild("TrustTunnelServerTest.AcceptBackoffChild");
}

}  // namespace
}  // namespace lunvo::listener::trusttunnel
