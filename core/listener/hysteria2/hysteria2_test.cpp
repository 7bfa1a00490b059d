#include "listener/hysteria2/hysteria2.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>

#include "constant/path.h"
#include "listener/inner/inner.h"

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
      {"realm", [](Hysteria2Server& s) { s.RealmOpts.Enable = true; },
       "hysteria2: realm-opts: realm registration is not available in this build"},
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

}  // namespace
}  // namespace lunvo::listener::hysteria2
