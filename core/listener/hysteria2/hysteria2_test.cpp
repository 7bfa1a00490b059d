#include "listener/hysteria2/hysteria2.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>

#include "component/tls/key_pair.h"
#include "component/tls/tls_testing.h"
#include "constant/path.h"
#include "common/net/relay.h"
#include "component/dialer/dialer.h"
#include "listener/hysteria2_realm/hysteria2_realm.h"
#include "listener/inner/inner.h"
#include "transport/hysteria2/realm/client.h"
#include "transport/hysteria2/realm/stun.h"

#include "common/base/testing/testing.h"
#include "listener/manager/manager.h"
#include "listener/testing/listener_testing.h"
#include "testing/log_capture.h"
#include "testing/peers.h"
#include "transport/hysteria2/frame.h"
#include "transport/hysteria2/server/testing/hy2_testing.h"
#include "transport/quic/quic_testing.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::hysteria2 {
namespace {

using namespace std::chrono_literals;
namespace qt = transport::quic::quictest;
namespace hy2test = transport::hysteria2::hy2test;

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
  std::vector<constant::Metadata> waitFor(size_t n) {
    (void)common::base::testing::Eventually([&] {
      std::lock_guard lk(mu);
      return seen.size() >= n;
    });
    std::lock_guard lk(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<constant::Metadata> seen;
};

Hysteria2Server loopback() {
  Hysteria2Server s;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "secret"}};
  return s;
}

// True when a plain UDP socket (no address reuse) can bind 127.0.0.1:port: nobody holds it.
bool udpPortFree(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

TEST(Hysteria2ListenerTest, SetUpErrorsHaveTheirTexts) {
  RecordingTunnel rec;
  struct Case {
    std::string name;
    std::function<void(Hysteria2Server&)> set;
    std::string error;  // the whole text, or its start when prefix
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"obfs without password", [](Hysteria2Server& s) { s.Obfs = "salamander"; }, "missing obfs password"},
      {"obfs of another case", [](Hysteria2Server& s) { s.Obfs = "Salamander"; s.ObfsPassword = "pw"; },
       "unknown obfs type: Salamander"},
      {"obfs unknown", [](Hysteria2Server& s) { s.Obfs = "gecko"; s.ObfsPassword = "pw"; }, "unknown obfs type: gecko"},
      {"masquerade socks5", [](Hysteria2Server& s) { s.Masquerade = "socks5://127.0.0.1:1080"; },
       "unknown masquerade URL scheme: socks5"},
      {"masquerade unparsable", [](Hysteria2Server& s) { s.Masquerade = "https://[::1/x"; }, "parse masquerade URL: ", true},
      {"certificate unreadable", [](Hysteria2Server& s) { s.Certificate = "nope.pem"; s.PrivateKey = "nope.key"; },
       "parse certificate failed, maybe format error:", true},
      {"ech keys", [](Hysteria2Server& s) { s.EchKey = "-----BEGIN ECH KEYS-----\nAAAA\n-----END ECH KEYS-----"; },
       "hysteria2: ech-key: Encrypted Client Hello is not available over QUIC", true},
      {"client CA not a certificate", [](Hysteria2Server& s) { s.ClientAuthCert = "not a certificate"; }, "", true},
      {"listen address", [](Hysteria2Server& s) { s.Listen = "127.0.0.1:99999"; }, "", true},
      {"realm service URL", [](Hysteria2Server& s) { s.RealmOpts.Enable = true; s.RealmOpts.ServerURL = "ftp://realm"; },
       "realm server-url: unsupported scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto s = loopback();
    c.set(s);
    auto made = Listener::New(s, rec);
    ASSERT_FALSE(made) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(made.error().message().starts_with(c.error)) << c.name << ": " << made.error().message();
    } else {
      EXPECT_EQ(made.error().message(), c.error) << c.name;
    }
  }
}

TEST(Hysteria2ListenerTest, MasqueradeUrls) {
  struct Case {
    std::string text, scheme, target, error;
  };
  const std::vector<Case> cases = {
      {"file:///var/www", "file", "/var/www", ""},
      {"file:/srv/site", "file", "/srv/site", ""},
      {"file://host/srv?x#y", "file", "/srv", ""},
      {"file:///my%20site", "file", "/my site", ""},
      {"file:///bad%zz", "", "", "parse masquerade URL: parse \"file:///bad%zz\": invalid URL escape"},
      {"http://127.0.0.1:8080/base?a=1", "http", "http://127.0.0.1:8080/base?a=1", ""},
      {"HTTPS://example.com", "https", "HTTPS://example.com", ""},
      {"socks5://x", "", "", "unknown masquerade URL scheme: socks5"},
      {"/var/www", "", "", "unknown masquerade URL scheme: "},
      {"://x", "", "", "parse masquerade URL: parse \"://x\": missing protocol scheme"},
      {"http://", "", "", "parse masquerade URL: ", },
  };
  for (const auto& c : cases) {
    auto m = ParseMasquerade(c.text);
    if (c.scheme.empty()) {
      ASSERT_FALSE(m) << c.text;
      EXPECT_TRUE(m.error().message().starts_with(c.error)) << c.text << ": " << m.error().message();
      continue;
    }
    ASSERT_TRUE(m) << c.text << ": " << m.error().message();
    EXPECT_EQ(m->scheme, c.scheme) << c.text;
    EXPECT_EQ(m->target, c.target) << c.text;
  }
}

TEST(Hysteria2ListenerTest, TwoUsersOfOnePasswordKeepOneName) {
  auto t = PasswordTable({{"alice", "pw"}, {"bob", "pw"}, {"carol", "other"}});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.at("pw") == "alice" || t.at("pw") == "bob") << t.at("pw");
  EXPECT_EQ(t.at("other"), "carol");
}

// The second address cannot be listened on: the socket of the first is closed again.
TEST(Hysteria2ListenerTest, AFailedStartClosesWhatItOpened) {
  RecordingTunnel rec;
  const uint16_t port = lunvo::testing::FreePort(true);
  auto s = loopback();
  s.Listen = "127.0.0.1:" + std::to_string(port) + ",127.0.0.1:99999";
  auto made = Listener::New(s, rec);
  ASSERT_FALSE(made);
  EXPECT_TRUE(common::base::testing::Eventually([&] { return udpPortFree(port); }, 5s)) << "port " << port << " kept";
}

// Two addresses: two sockets, listed in listen order, each serving the same users; a packet of
// each reaches the dispatcher as Hysteria2 from DEFAULT-HYSTERIA2 with the user's name.
TEST(Hysteria2ListenerTest, EveryAddressServesAndPacketsReachTheDispatcher) {
  RecordingTunnel rec;
  const uint16_t p1 = lunvo::testing::FreePort(true), p2 = lunvo::testing::FreePort(true);
  auto s = loopback();
  s.Listen = "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2);
  s.Users = {{"alice", "shared"}, {"bob", "shared"}};
  s.UdpMTU = 0;
  auto l = Listener::New(s, rec);
  ASSERT_TRUE(l) << l.error().message();
  const auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs, (std::vector<std::string>{"127.0.0.1:" + std::to_string(p1), "127.0.0.1:" + std::to_string(p2)}));
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto r = qt::RunBounded(20s, [&]() -> Task<Result<std::string>> {
      auto c = co_await hy2test::Authenticate(*AddrPort::Parse(addrs[i]), "shared", 0, "", true);
      if (!c) co_return Fail(c.error());
      transport::hysteria2::UdpMessage m{.session_id = uint32_t(i + 1), .address = "192.0.2.1:53"};
      m.payload = qt::RandomBytes(8);
      auto bytes = transport::hysteria2::EncodeUdpMessage(m);
      auto sd = c->conn->SendDatagram(*bytes);
      if (!sd) co_return Fail(sd.error());
      co_return c->answer.status();
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "233");
    auto seen = rec.waitFor(i + 1);
    ASSERT_EQ(seen.size(), i + 1);
    const auto& m = seen[i];
    EXPECT_EQ(m.Type, constant::Type::Hysteria2);
    EXPECT_EQ(m.InName, "DEFAULT-HYSTERIA2");
    EXPECT_TRUE(m.InUser == "alice" || m.InUser == "bob") << m.InUser;
    EXPECT_EQ(m.NetWork, constant::NetWork::UDP);
    EXPECT_EQ(m.DstIP.String(), "192.0.2.1");
    EXPECT_EQ(m.DstPort, 53);
  }
  EXPECT_TRUE((*l)->Close());
  EXPECT_TRUE(common::base::testing::Eventually([&] { return udpPortFree(p1) && udpPortFree(p2); }, 5s));
}

// A UDP packet through the real dispatcher, routed DIRECT to the echo, comes back whole; one
// larger than a datagram travels in fragments both ways.
TEST(Hysteria2ListenerTest, UdpRoundTripsThroughTheDispatcherToTheEcho) {
  auto echo = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(echo.port, 0) << "UDP echo did not start";
  listener::testing::ScopedDirect direct;
  auto s = loopback();
  s.UdpMTU = 700;
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  for (size_t size : {size_t{10}, size_t{4000}}) {
    auto data = qt::RandomBytes(size);
    auto r = qt::RunBounded(20s, [&]() -> Task<Result<hy2test::Received>> {
      auto c = co_await hy2test::Authenticate(*AddrPort::Parse((*l)->AddrList()[0]), "secret", 0, "", true);
      if (!c) co_return Fail(c.error());
      co_return co_await hy2test::UdpRoundTrip(c->conn, 3, 1, target, data);
    });
    ASSERT_TRUE(r) << size << ": " << r.error().message();
    EXPECT_EQ(qt::Sha256(r->payload), qt::Sha256(data)) << size;
    EXPECT_EQ(r->address, target);
    EXPECT_LE(r->largest, 700u);
    EXPECT_EQ(r->datagrams > 1, size > 700) << size;
  }
  (void)(*l)->Close();
}

// The "hysteria2" entry of a profile starts this server through its runner and logs where.
TEST(Hysteria2ListenerTest, TheListenerEntryStartsTheServer) {
  Register();
  lunvo::testing::LogCapture logs;
  RecordingTunnel rec;
  auto entry = ParseListener(YAML::Load(
      "{type: hysteria2, name: hy, listen: 127.0.0.1, port: 0, certificate: '', private-key: '', users: {alice: secret}}"));
  ASSERT_TRUE(entry) << entry.error().message();
  auto r = (*entry)->Listen(rec);
  ASSERT_TRUE(r) << r.error().message();
  const auto infos = logs.Lines(log::LogLevel::Info);
  const bool logged = std::any_of(infos.begin(), infos.end(), [](const std::string& line) {
    return line.starts_with("Hysteria2[hy] proxy listening at: 127.0.0.1:");
  });
  EXPECT_TRUE(logged) << ::testing::PrintToString(infos);
  (void)(*entry)->Close();
}

// What the rules see of a proxied stream's target: a name stays a name, IP literals become IPs;
// the stream carries the inbound type, the default name and the user.
TEST(Hysteria2ListenerTest, StreamTargetsReachTheDispatcherAsSent) {
  RecordingTunnel rec;
  auto l = Listener::New(loopback(), rec);
  ASSERT_TRUE(l) << l.error().message();
  struct Case {
    std::string address, host, ip;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"example.org:443", "example.org", "", 443}, {"192.0.2.7:80", "", "192.0.2.7", 80}, {"[2001:db8::1]:8443", "", "2001:db8::1", 8443}};
  auto r = qt::RunBounded(20s, [&]() -> Task<Result<void>> {
    auto c = co_await hy2test::Authenticate(*AddrPort::Parse((*l)->AddrList()[0]), "secret", 0, "", true);
    if (!c) co_return Fail(c.error());
    for (const auto& cs : cases) {
      auto s = co_await hy2test::OpenTcp(c->conn, cs.address);
      if (!s) co_return Fail(s.error());
    }
    co_return Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().message();
  auto seen = rec.waitFor(cases.size());
  ASSERT_EQ(seen.size(), cases.size());
  for (const auto& cs : cases) {
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& m) { return m.DstPort == cs.port; });
    ASSERT_NE(it, seen.end()) << cs.address;
    EXPECT_EQ(it->NetWork, constant::NetWork::TCP);
    EXPECT_EQ(it->Host, cs.host) << cs.address;
    EXPECT_EQ(it->DstIP.IsValid() ? it->DstIP.String() : "", cs.ip) << cs.address;
    EXPECT_EQ(it->Type, constant::Type::Hysteria2);
    EXPECT_EQ(it->InName, "DEFAULT-HYSTERIA2");
    EXPECT_EQ(it->InUser, "alice");
  }
  (void)(*l)->Close();
}

// 1 MiB through the real dispatcher, routed DIRECT to the TCP echo, with Salamander on.
TEST(Hysteria2ListenerTest, AMebibyteThroughTheDispatcherToTheEcho) {
  auto echo = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(echo.port, 0) << "socat did not start";
  listener::testing::ScopedDirect direct;
  auto s = loopback();
  s.Obfs = "salamander";
  s.ObfsPassword = "obfs-password";
  s.Up = "100 Mbps";
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  auto data = qt::RandomBytes(size_t{1} << 20);
  auto r = qt::RunBounded(30s, [&]() -> Task<Result<std::vector<std::byte>>> {
    auto c = co_await hy2test::Authenticate(*AddrPort::Parse((*l)->AddrList()[0]), "secret", 50'000'000,
                                            "obfs-password", true);
    if (!c) co_return Fail(c.error());
    if (c->answer.status() != "233") co_return Fail("status " + c->answer.status());
    auto st = co_await hy2test::OpenTcp(c->conn, "127.0.0.1:" + std::to_string(echo.port));
    if (!st) co_return Fail(st.error());
    co_return co_await hy2test::EchoThrough(std::move(*st), data);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(qt::Sha256(*r), qt::Sha256(data));
  (void)(*l)->Close();
}

// The home directory of the engine's paths points at a fresh folder while it lives.
struct ScopedHome {
  std::filesystem::path top;
  std::string before;
  ScopedHome() {
    char tmpl[] = "/tmp/lunvo-hy2-XXXXXX";
    top = ::mkdtemp(tmpl);
    before = constant::Path().HomeDir();
    constant::Path().SetHomeDir(top.string());
  }
  ~ScopedHome() {
    constant::Path().SetHomeDir(before);
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
};

Task<Result<hy2test::Answer>> getPage(AddrPort server, std::string password, std::string path) {
  auto c = co_await hy2test::Authenticate(server, std::move(password), 0, "", true);
  if (!c) co_return Fail(c.error());
  if (c->answer.status() == "233") co_return Fail("authenticated");
  transport::quic::h3::Headers get{{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", path}};
  co_return co_await hy2test::Ask(c->session, std::move(get));
}

// A folder under the home directory is served to whoever does not authenticate, to the
// authentication request of a wrong password too; the file system's top is not publishable.
TEST(Hysteria2ListenerTest, AFolderMasqueradeServesThePagesAndOnlyASafeFolder) {
  ScopedHome home;
  std::filesystem::create_directories(home.top / "www");
  std::ofstream(home.top / "www" / "index.html") << "<h1>hello</h1>";
  std::ofstream(home.top / "secret.txt") << "secret";
  RecordingTunnel rec;
  auto s = loopback();
  s.Masquerade = "file://" + (home.top / "www").string();
  auto l = Listener::New(s, rec);
  ASSERT_TRUE(l) << l.error().message();
  const auto server = *AddrPort::Parse((*l)->AddrList()[0]);
  auto page = qt::RunBounded(20s, [&] { return getPage(server, "wrong", "/"); });
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status(), "200");
  EXPECT_EQ(page->body, "<h1>hello</h1>");
  auto escape = qt::RunBounded(20s, [&] { return getPage(server, "wrong", "/../secret.txt"); });
  ASSERT_TRUE(escape) << escape.error().message();
  EXPECT_NE(escape->body, "secret");
  (void)(*l)->Close();

  for (const std::string unsafe : {"file:///", "file:///etc"}) {
    auto t = loopback();
    t.Masquerade = unsafe;
    auto refused = Listener::New(t, rec);
    ASSERT_FALSE(refused) << unsafe;
    EXPECT_TRUE(refused.error().Is(constant::ErrNotSafePath())) << unsafe << ": " << refused.error().message();
  }
}

// A site masquerade reverse-proxies to a local nginx through the dispatcher.
TEST(Hysteria2ListenerTest, ASiteMasqueradeAnswersWithTheSitesPage) {
  auto nginx = lunvo::testing::Nginx::Start();
  ASSERT_NE(nginx.port, 0) << "nginx did not start";
  listener::testing::ScopedDirect direct;
  inner::SetTunnel(tunnel::DefaultTunnel());
  auto s = loopback();
  s.Masquerade = "http://127.0.0.1:" + std::to_string(nginx.port);
  auto l = Listener::New(s, *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const auto server = *AddrPort::Parse((*l)->AddrList()[0]);
  auto page = qt::RunBounded(20s, [&] { return getPage(server, "wrong", "/ok"); });
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status(), "200");
  EXPECT_EQ(page->body, "ok");
  auto missing = qt::RunBounded(20s, [&] { return getPage(server, "", "/missing"); });
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status(), "404");
  (void)(*l)->Close();
}

Task<Result<std::string>> statusWith(AddrPort server, component::tls::Config tls) {
  tls.InsecureSkipVerify = true;
  tls.NextProtos = {"h3"};
  transport::quic::Config cfg;
  cfg.EnableDatagrams = true;
  cfg.HandshakeIdleTimeout = 3s;
  auto c = co_await transport::quic::Dial(qt::NewLoopbackSocket(), server, std::move(tls), std::move(cfg));
  if (!c) co_return Fail(c.error());
  auto s = co_await transport::quic::h3::Session::Client(*c);
  if (!s) co_return Fail(s.error());
  auto a = co_await hy2test::Ask(*s, hy2test::AuthRequest("secret"));
  if (!a) co_return Fail(a.error());
  co_return a->status();
}

// A client CA with no client-auth type means "require-and-verify": a client without a
// certificate, or with one of another issuer, gets no connection. With "request" a certificate
// is asked for and not checked, and the CA text is not even read.
TEST(Hysteria2ListenerTest, ClientCertificatesFollowTheAuthType) {
  RecordingTunnel rec;
  const auto ca = component::tls::tlstest::IssueSelfSigned("client ca", true);
  const auto other = component::tls::tlstest::IssueSelfSigned("other ca", true);
  auto issued = [](const component::tls::tlstest::Issued& issuer) {
    component::tls::tlstest::CertOptions o;
    o.common_name = "client";
    o.issuer = &issuer;
    return component::tls::tlstest::Issue(o);
  };
  const auto good = issued(ca), foreign = issued(other);
  auto withCert = [](const component::tls::tlstest::Issued* cert) {
    component::tls::Config t;
    if (!cert) return t;
    auto pair = component::tls::X509KeyPair(cert->cert_pem, cert->key_pem);
    auto ptr = std::make_shared<const component::tls::Certificate>(*pair);
    t.GetClientCertificate = [ptr](const component::tls::CertificateRequestInfo&) -> Result<component::tls::CertificatePtr> {
      return ptr;
    };
    return t;
  };
  struct Case {
    std::string name, type, caText;
    const component::tls::tlstest::Issued* cert;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"verified", "", ca.cert_pem, &good, true},
      {"no certificate", "", ca.cert_pem, nullptr, false},
      {"another issuer", "", ca.cert_pem, &foreign, false},
      {"request, unchecked", "request", "not a certificate", &foreign, true},
      {"request, none given", "request", "not a certificate", nullptr, true},
  };
  for (const auto& c : cases) {
    auto s = loopback();
    s.ClientAuthType = c.type;
    s.ClientAuthCert = c.caText;
    auto l = Listener::New(s, rec);
    ASSERT_TRUE(l) << c.name << ": " << l.error().message();
    const auto server = *AddrPort::Parse((*l)->AddrList()[0]);
    auto r = qt::RunBounded(20s, [&] { return statusWith(server, withCert(c.cert)); });
    if (c.connects) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, "233") << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
    }
    (void)(*l)->Close();
  }
}

// The engine's own connections of this test go straight to their target.
class DialingTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr m) override {
    const std::string target = m->RemoteAddress();
    asio::co_spawn(DefaultRuntime().ConnIo(), relay(std::move(conn), target), logOnError);
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }

private:
  static Task<void> relay(NetConnPtr in, std::string target) {
    auto out = co_await component::dialer::DialContext(Context::Background(), "tcp", target);
    if (!out) co_return;
    co_await common::net::Relay(std::move(in), std::move(*out));
  }
};

Task<Result<AddrPort>> stunProbe(AddrPort server) {
  auto pc = qt::NewLoopbackSocket();
  co_return co_await transport::hysteria2::realm::Discover(*pc, server, 100ms, 100);
}

// With realm-opts the server registers its socket's address with the realm service (the
// socket's own, or as a STUN server on loopback sees it, through the socket QUIC reads) and
// answers a client's connect: the client gets that address, and a punch from the server's own
// port reaches the address the client gave. The server still serves on the shared socket.
TEST(Hysteria2ListenerTest, TheRealmServiceConnectsAClientToTheServer) {
  ASSERT_TRUE(lunvo::testing::HaveProgram("turnserver"));
  const uint16_t stunPort = lunvo::testing::FreePort(true);
  lunvo::testing::Process turn({"turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(stunPort),
                                "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "--log-file=stdout", "--simple-log",
                                "--no-stdout-log"});
  ASSERT_TRUE(turn.Running());
  // coturn answers once it is up (requests again every 100 ms, 10 s at most).
  auto up = RunSync(DefaultRuntime().executor(), stunProbe(AddrPort(*IpAddr::Parse("127.0.0.1"), stunPort)));
  ASSERT_TRUE(up) << up.error().message();

  lunvo::testing::LogCapture logs;
  RecordingTunnel rec;
  hysteria2_realm::Hysteria2RealmServer rs;
  rs.Listen = "127.0.0.1:0";
  rs.Token = "realm-token";
  auto realmService = hysteria2_realm::Listener::New(rs, rec);
  ASSERT_TRUE(realmService) << realmService.error().message();
  auto dialing = std::make_shared<DialingTunnel>();
  inner::SetTunnel(dialing);

  struct Case {
    std::string name;
    std::vector<std::string> stun;
    std::string realm;
    bool taken;
  };
  // The realm of the last case is held by another server at first: ours asks again until the
  // other lets it go.
  const std::vector<Case> cases = {{"own address", {}, "home", false},
                                   {"through STUN", {"127.0.0.1:" + std::to_string(stunPort)}, "stun", false},
                                   {"taken at first", {}, "taken", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = loopback();
    s.RealmOpts.Enable = true;
    s.RealmOpts.ServerURL = "http://" + (*realmService)->AddrList()[0];
    s.RealmOpts.Token = "realm-token";
    s.RealmOpts.RealmID = c.realm;
    s.RealmOpts.STUNServers = c.stun;

    transport::hysteria2::realm::ClientOptions co;
    co.ServerURL = s.RealmOpts.ServerURL;
    co.Token = "realm-token";
    co.RealmID = c.realm;
    co.Dial = [](Context ctx, std::string network, std::string address) {
      return component::dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
    };
    auto client = transport::hysteria2::realm::Client::New(co);
    ASSERT_TRUE(client) << client.error().message();
    std::optional<transport::hysteria2::realm::Registration> other;
    if (c.taken) {
      auto reg = qt::RunBounded(10s, [&] { return (*client)->Register(Context::Background(), {"192.0.2.9:443"}); });
      ASSERT_TRUE(reg) << reg.error().message();
      other = *reg;
    }
    auto l = Listener::New(s, rec);
    ASSERT_TRUE(l) << l.error().message();
    const std::string serverAddr = (*l)->AddrList()[0];
    if (other) {
      // Ours was refused (the realm is taken) and waits to ask again.
      const std::string said = "Hysteria2 realm taken is taken, asking again in 5 s";
      EXPECT_TRUE(common::base::testing::Eventually([&] {
        const auto lines = logs.Lines(log::LogLevel::Info);
        return std::find(lines.begin(), lines.end(), said) != lines.end();
      }, 10s));
      auto gone = qt::RunBounded(10s, [&] { return (*client)->Deregister(Context::Background(), other->SessionID); });
      ASSERT_TRUE(gone) << gone.error().message();
    }
    auto mine = qt::NewLoopbackSocket();
    transport::hysteria2::realm::Punch ask{{mine->LocalAddr().String()}, transport::hysteria2::realm::NewNonce(),
                                           transport::hysteria2::realm::NewObfsKey()};
    // The registration runs in the background (the previous case's deregistration too): the
    // realm is found with this server's address once it is in.
    std::optional<transport::hysteria2::realm::Punch> answer;
    EXPECT_TRUE(common::base::testing::Eventually([&] {
      auto r = qt::RunBounded(15s, [&] { return (*client)->Connect(Context::Background(), ask); });
      if (r) answer = *r;
      return r && r->addresses == std::vector<std::string>{serverAddr};
    }, 20s));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->addresses, std::vector<std::string>{serverAddr});
    EXPECT_EQ(answer->nonce, ask.nonce);
    auto punched = qt::RunBounded(10s, [&]() -> Task<Result<std::pair<std::string, std::string>>> {
      (void)mine->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      std::vector<std::byte> buf(2048);
      auto r = co_await mine->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      co_return std::pair{r->second.String(), std::string(reinterpret_cast<const char*>(buf.data()), r->first)};
    });
    ASSERT_TRUE(punched) << punched.error().message();
    EXPECT_EQ(punched->first, serverAddr);
    EXPECT_EQ(punched->second, "hysteria2-punch:" + ask.nonce);

    auto r = qt::RunBounded(20s, [&] { return hy2test::Authenticate(*AddrPort::Parse(serverAddr), "secret", 0, "", true); });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->answer.status(), "233");
    (void)(*l)->Close();
  }
  (void)(*realmService)->Close();
  inner::SetTunnel(nullptr);
}

// The settings as JSON: the fixed keys always, the others only when set; the realm options
// and the multiplex record nested.
TEST(Hysteria2ListenerTest, ConfigIsTheSettingsAsJson) {
  RecordingTunnel rec;
  auto s = loopback();
  s.Up = "10 Mbps";
  s.UdpMTU = 1200;
  s.MaxIdleTime = 30;
  s.MuxOption.Brutal = {true, "5 Mbps", ""};
  auto l = Listener::New(s, rec);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->Config(),
            R"({"enable":false,"listen":"127.0.0.1:0","users":{"alice":"secret"},"certificate":"","private-key":"",)"
            R"("max-idle-time":30,"up":"10 Mbps","udp-mtu":1200,"mux-option":{"brutal":{"enabled":true,"up":"5 Mbps"}},)"
            R"("realm-opts":{}})");
  (void)(*l)->Close();
}

}  // namespace
}  // namespace lunvo::listener::hysteria2
