#include "listener/socks/socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "listener/testing/handshake_deadline.h"
#include "listener/testing/listener_testing.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::socks {
namespace {

using listener::testing::Client;
using listener::testing::Curl;
using listener::testing::ExpectClosedAtHandshakeDeadline;
using listener::testing::LoopbackAuthServer;
using listener::testing::ScopedDirect;
using listener::testing::ScopedHandshakeTimeout;
using listener::testing::StallCase;
using listener::testing::StallCaseName;
using namespace std::chrono_literals;

uint16_t portOf(const std::string& addr) { return AddrPort::Parse(addr)->Port(); }

// The associations the listener on port holds for 127.0.0.1, read once it holds some (there) or
// none (!there), or after tries times 10 ms.
int associationsOnce(uint16_t port, bool there, int tries) {
  const IpAddr loopback = *IpAddr::Parse("127.0.0.1");
  (void)common::base::testing::Eventually([&] { return (AssociationCount(port, loopback) != 0) == there; },
                                          std::chrono::milliseconds(10 * tries));
  return AssociationCount(port, loopback);
}

component::auth::AuthenticatorPtr users(std::vector<component::auth::AuthUser> u) {
  return component::auth::NewAuthenticator(u);
}

class SocksListenerTest : public ::testing::Test {
protected:
  void SetUp() override {
    nginx = std::make_unique<lunvo::testing::Nginx>(lunvo::testing::Nginx::Start());
    if (nginx->port == 0) GTEST_SKIP() << "nginx not available";
  }
  void TearDown() override {
    auth::Default()->SetAuthenticator(nullptr);
    adapter::inbound::SetSkipAuthPrefixes({});
    adapter::inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
    adapter::inbound::SetDisAllowedIPs({});
  }
  std::shared_ptr<Listener> start(auth::AuthStorePtr store, adapter::inbound::Additions adds = {}) {
    return startOn(*tunnel::DefaultTunnel(), std::move(store), std::move(adds));
  }
  // A listener on 127.0.0.1 that hands its connections to dispatcher.
  std::shared_ptr<Listener> startOn(constant::Tunnel& dispatcher, auth::AuthStorePtr store = auth::Default(),
                                    adapter::inbound::Additions adds = {}) {
    auto l = NewWithConfig(LoopbackAuthServer(std::move(store)), dispatcher, std::move(adds));
    EXPECT_TRUE(l) << (l ? "" : l.error().message());
    return l ? *l : nullptr;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(nginx->port) + "/ok"; }
  ScopedDirect direct;
  std::unique_ptr<lunvo::testing::Nginx> nginx;
};

struct CurlCase {
  const char* name;
  const char* scheme;   // curl proxy scheme
  const char* store;    // "default", "default-users", "own", "nil", "skip-auth"
  const char* creds;    // "user:pass" or ""
  bool wantOk;
};

class SocksCurlTest : public SocksListenerTest, public ::testing::WithParamInterface<CurlCase> {};

TEST_P(SocksCurlTest, ThroughDispatcherToNginx) {
  const auto& c = GetParam();
  auth::AuthStorePtr store = auth::Default();
  adapter::inbound::Additions adds;
  const std::string s = c.store;
  // alice has an empty password so that SOCKS4 user ids can pass; bob a real one.
  auto both = users({{"alice", ""}, {"bob", "secret"}});
  if (s == "default-users" || s == "skip-auth") auth::Default()->SetAuthenticator(both);
  if (s == "skip-auth") adapter::inbound::SetSkipAuthPrefixes({*Prefix::Parse("127.0.0.0/8")});
  if (s == "own") {
    store = auth::NewAuthStore(both);
    adds = {adapter::inbound::WithInName("entry"), adapter::inbound::WithSpecialRules(""), adapter::inbound::WithSpecialProxy("")};
  }
  if (s == "nil") store = auth::Nil();
  auto l = start(store, adds);
  ASSERT_TRUE(l);
  std::string proxy = std::string(c.scheme) + "://";
  if (*c.creds) proxy += std::string(c.creds) + "@";
  proxy += l->Address();
  const int before = nginx->RequestCount();
  auto r = Curl({"-x", proxy, url()});
  if (c.wantOk) {
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "ok");
    EXPECT_EQ(nginx->WaitRequestCount(before + 1), before + 1);
  } else {
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(nginx->RequestCount(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocksCurlTest,
    ::testing::Values(CurlCase{"Socks5NoAuth", "socks5", "default", "", true},
                      CurlCase{"Socks5hNoAuth", "socks5h", "default", "", true},
                      CurlCase{"Socks4NoAuth", "socks4", "default", "", true},
                      CurlCase{"Socks4aNoAuth", "socks4a", "default", "", true},
                      CurlCase{"Socks5DefaultUsers", "socks5h", "default-users", "bob:secret", true},
                      CurlCase{"Socks5DefaultUsersWrong", "socks5h", "default-users", "bob:nope", false},
                      CurlCase{"Socks5DefaultUsersMissing", "socks5h", "default-users", "", false},
                      CurlCase{"Socks4DefaultUsers", "socks4a", "default-users", "alice", true},
                      CurlCase{"Socks4UnknownUser", "socks4", "default-users", "mallory", false},
                      CurlCase{"Socks5OwnUsers", "socks5", "own", "bob:secret", true},
                      CurlCase{"Socks5OwnUsersMissing", "socks5", "own", "", false},
                      CurlCase{"Socks5NilStore", "socks5h", "nil", "", true},
                      CurlCase{"Socks5SkipAuth", "socks5h", "skip-auth", "", true},
                      CurlCase{"Socks4SkipAuth", "socks4", "skip-auth", "", true}),
    [](const ::testing::TestParamInfo<CurlCase>& i) { return std::string(i.param.name); });

TEST_F(SocksListenerTest, FirstByteOtherThanFourOrFiveCloses) {
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  Client c(portOf(l->Address()));
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.RecvAll(), "");
}

TEST_F(SocksListenerTest, BindGetsNoReply) {
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  Client c(portOf(l->Address()));
  ASSERT_TRUE(c.Send(std::vector<uint8_t>{5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}));
  EXPECT_EQ(c.RecvAll(), std::string("\x05\x00", 2));
}

TEST_F(SocksListenerTest, LanDisallowedClientIsClosed) {
  adapter::inbound::SetAllowedIPs({*Prefix::Parse("10.0.0.0/8")});
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  Client c(portOf(l->Address()));
  ASSERT_TRUE(c.Send(std::vector<uint8_t>{5, 1, 0}));
  EXPECT_EQ(c.RecvAll(), "");
  // An entry with its own users does not apply the LAN lists.
  auto own = start(auth::NewAuthStore(nullptr), {adapter::inbound::WithInName("e")});
  ASSERT_TRUE(own);
  Client c2(portOf(own->Address()));
  ASSERT_TRUE(c2.Send(std::vector<uint8_t>{5, 1, 0}));
  EXPECT_EQ(c2.Recv(2), std::string("\x05\x00", 2));
}

TEST_F(SocksListenerTest, AddressShowsChosenPort) {
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->RawAddress(), "127.0.0.1:0");
  EXPECT_NE(portOf(l->Address()), 0);
  EXPECT_TRUE(l->Address().starts_with("127.0.0.1:"));
}

// What the rules see of a destination, for every address form a SOCKS client can send: SOCKS5
// requests of each address type, SOCKS4 with an IP and SOCKS4a with a name. The port names the
// case, as the records may arrive in any order.
struct Destination {
  const char* name;
  std::vector<uint8_t> addr;  // SOCKS5 address without its port; empty for the SOCKS4 cases
  std::string socks4Host;     // SOCKS4: an IPv4 literal (plain SOCKS4) or a name (SOCKS4a)
  std::string host;
  std::string ip;  // "" when unset
};

std::vector<uint8_t> socksName(std::string_view name) {
  std::vector<uint8_t> b{3, static_cast<uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

const std::vector<Destination>& destinations() {
  static const std::vector<Destination> cases = {
      {"ipv4", {1, 192, 0, 2, 7}, "", "", "192.0.2.7"},
      {"ipv6", {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, "", "", "2001:db8::9"},
      {"mapped", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 8}, "", "", "192.0.2.8"},
      {"name", socksName("example.com"), "", "example.com", ""},
      {"trailing dots", socksName("example.com.."), "", "example.com", ""},
      {"ipv4 as name", socksName("192.0.2.10"), "", "", "192.0.2.10"},
      {"ipv6 as name", socksName("2001:db8::a"), "", "", "2001:db8::a"},
      {"socks4", {}, "192.0.2.11", "", "192.0.2.11"},
      {"socks4a", {}, "socks4a.example", "socks4a.example", ""},
  };
  return cases;
}

uint16_t casePort(size_t i) { return static_cast<uint16_t>(4321 + i); }

std::vector<uint8_t> withPort(std::vector<uint8_t> addr, uint16_t port) {
  addr.push_back(static_cast<uint8_t>(port >> 8));
  addr.push_back(static_cast<uint8_t>(port & 0xff));
  return addr;
}

std::vector<uint8_t> socks4Request(const std::string& host, uint16_t port) {
  std::vector<uint8_t> b{4, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
  if (auto ip = IpAddr::Parse(host)) {
    for (uint8_t x : ip->As4()) b.push_back(x);
    b.push_back(0);  // empty user id
  } else {
    b.insert(b.end(), {0, 0, 0, 1, 0});
    b.insert(b.end(), host.begin(), host.end());
    b.push_back(0);
  }
  return b;
}

void expectDestinations(std::vector<constant::Metadata> seen, constant::NetWork network) {
  const auto& cases = destinations();
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.DstPort < b.DstPort; });
  for (size_t i = 0, j = 0; i < cases.size(); ++i) {
    if (network == constant::NetWork::UDP && cases[i].addr.empty()) continue;
    SCOPED_TRACE(cases[i].name);
    ASSERT_LT(j, seen.size());
    const auto& m = seen[j++];
    EXPECT_EQ(m.DstPort, casePort(i));
    EXPECT_EQ(m.Host, cases[i].host);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", cases[i].ip);
    EXPECT_EQ(m.NetWork, network);
    EXPECT_EQ(m.Type, cases[i].addr.empty() ? constant::Type::Socks4 : constant::Type::Socks5);
    EXPECT_EQ(m.SrcIP.String(), "127.0.0.1");
    EXPECT_EQ(m.InName, "entry");
  }
}

TEST_F(SocksListenerTest, EveryAddressFormReachesTheRulesAsSent) {
  listener::testing::MetadataRecorder rec;
  auto l = startOn(rec, auth::Default(), {adapter::inbound::WithInName("entry")});
  ASSERT_TRUE(l);
  const uint16_t port = portOf(l->Address());
  const auto& cases = destinations();
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto c = std::make_unique<Client>(port);
    ASSERT_TRUE(c->Connected());
    if (cases[i].addr.empty()) {
      ASSERT_TRUE(c->Send(socks4Request(cases[i].socks4Host, casePort(i))));
    } else {
      std::vector<uint8_t> req{5, 1, 0, 5, 1, 0};
      auto a = withPort(cases[i].addr, casePort(i));
      req.insert(req.end(), a.begin(), a.end());
      ASSERT_TRUE(c->Send(req));
    }
    clients.push_back(std::move(c));
  }
  auto seen = rec.WaitFor(cases.size());
  ASSERT_EQ(seen.size(), cases.size());
  expectDestinations(seen, constant::NetWork::TCP);
}

// ---- UDP ----

struct Udp {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  Udp() {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ~Udp() { ::close(fd); }
  void sendTo(uint16_t port, const std::vector<uint8_t>& b) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  std::optional<std::vector<uint8_t>> recv() {
    std::vector<uint8_t> b(65536);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }
};

std::vector<uint8_t> datagramTo(uint16_t port, std::string_view payload, uint8_t frag = 0) {
  std::vector<uint8_t> d = {0, 0, frag, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
                            static_cast<uint8_t>(port & 0xff)};
  for (char ch : payload) d.push_back(static_cast<uint8_t>(ch));
  return d;
}

TEST_F(SocksListenerTest, UdpAssociateRelaysWhileTcpOpen) {
  auto echo = lunvo::testing::UdpEcho::Start();
  if (echo.port == 0) GTEST_SKIP() << "socat not available";
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  auto u = NewUDP(l->Address(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(u) << u.error().message();
  const uint16_t port = portOf(l->Address());

  Udp udp;
  // Without an association the relay drops the datagram.
  udp.sendTo(port, datagramTo(echo.port, "early"));
  EXPECT_FALSE(udp.recv());

  auto ctl = std::make_unique<Client>(port);
  ASSERT_TRUE(ctl->Send(std::vector<uint8_t>{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  auto reply = ctl->Recv(12);
  ASSERT_EQ(reply.size(), 12u);
  // The reply names the TCP connection's local address, where the relay listens.
  EXPECT_EQ(reply.substr(0, 10), std::string("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01", 10));
  EXPECT_EQ((static_cast<uint8_t>(reply[10]) << 8) | static_cast<uint8_t>(reply[11]), port);
  ASSERT_EQ(associationsOnce(port, true, 50), 1);
  // Bytes on the control connection are read and discarded.
  ASSERT_TRUE(ctl->Send("ignored"));

  udp.sendTo(port, datagramTo(echo.port, "hello"));
  auto got = udp.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, datagramTo(echo.port, "hello"));  // reply carries the echo's address

  // A fragmented datagram is dropped.
  udp.sendTo(port, datagramTo(echo.port, "frag", 1));
  EXPECT_FALSE(udp.recv());

  ctl.reset();
  EXPECT_EQ(associationsOnce(port, false, 100), 0);
  udp.sendTo(port, datagramTo(echo.port, "late"));
  EXPECT_FALSE(udp.recv());
}

// A datagram's destination reaches the rules as the client wrote it, for every SOCKS5 address type.
TEST_F(SocksListenerTest, EveryDatagramAddressFormReachesTheRulesAsSent) {
  listener::testing::MetadataRecorder rec;
  auto l = startOn(rec, auth::Default(), {adapter::inbound::WithInName("entry")});
  ASSERT_TRUE(l);
  auto u = NewUDP(l->Address(), rec, {adapter::inbound::WithInName("entry")});
  ASSERT_TRUE(u) << u.error().message();
  const uint16_t port = portOf(l->Address());
  Client ctl(port);
  ASSERT_TRUE(ctl.Send(std::vector<uint8_t>{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(ctl.Recv(12).size(), 12u);
  ASSERT_EQ(associationsOnce(port, true, 50), 1);
  const auto& cases = destinations();
  size_t sent = 0;
  Udp udp;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].addr.empty()) continue;
    std::vector<uint8_t> d{0, 0, 0};
    auto a = withPort(cases[i].addr, casePort(i));
    d.insert(d.end(), a.begin(), a.end());
    d.push_back('x');
    udp.sendTo(port, d);
    ++sent;
  }
  auto seen = rec.WaitFor(sent);
  ASSERT_EQ(seen.size(), sent);
  expectDestinations(seen, constant::NetWork::UDP);
}

// A datagram is relayed whole, up to the largest a UDP socket can carry: one cut to the receive
// buffer would go on as if complete.
TEST_F(SocksListenerTest, LargeDatagramsAreRelayedWhole) {
  for (const size_t size : {size_t(1), size_t(16374), size_t(16375), size_t(40000), size_t(65507 - 10)}) {
    listener::testing::FirstDatagram rec;
    auto l = startOn(rec);
    ASSERT_TRUE(l);
    auto u = NewUDP(l->Address(), rec);
    ASSERT_TRUE(u) << u.error().message();
    const uint16_t port = portOf(l->Address());
    Client ctl(port);
    ASSERT_TRUE(ctl.Send(std::vector<uint8_t>{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(ctl.Recv(12).size(), 12u);
    (void)associationsOnce(port, true, 50);
    std::string payload(size, 'x');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 23);
    Udp udp;
    udp.sendTo(port, datagramTo(9, payload));
    ASSERT_EQ(rec.arrived.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready) << size;
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.got->size(), size);
    EXPECT_TRUE(*rec.got == payload) << size;
  }
}

// RFC 1928: the association ends with its TCP connection, in both directions. A remote that
// goes on sending after the client closed its control connection reaches the client no more.
TEST_F(SocksListenerTest, UdpRepliesStopWithTheControlConnection) {
  Udp remote;
  sockaddr_in ra{};
  socklen_t rl = sizeof ra;
  ::getsockname(remote.fd, reinterpret_cast<sockaddr*>(&ra), &rl);
  const uint16_t remotePort = ntohs(ra.sin_port);
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    char b[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    if (::recvfrom(remote.fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl) <= 0) return;
    for (int i = 0; i < 60 && !stop; ++i) {
      ::sendto(remote.fd, "push", 4, 0, reinterpret_cast<sockaddr*>(&from), fl);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  auto u = NewUDP(l->Address(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(u) << u.error().message();
  const uint16_t port = portOf(l->Address());

  auto ctl = std::make_unique<Client>(port);
  ASSERT_TRUE(ctl->Send(std::vector<uint8_t>{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(ctl->Recv(12).size(), 12u);
  (void)associationsOnce(port, true, 50);
  Udp udp;
  timeval tv{0, 300000};
  ::setsockopt(udp.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  udp.sendTo(port, datagramTo(remotePort, "hi"));
  auto first = udp.recv();
  ASSERT_TRUE(first) << "no reply while associated";
  EXPECT_EQ(*first, datagramTo(remotePort, "push"));

  ctl.reset();
  ASSERT_EQ(associationsOnce(port, false, 100), 0);
  // What was already on its way may still arrive; then the socket goes quiet (a receive times
  // out), while the remote keeps pushing every 50 ms.
  int late = 0;
  while (late < 10 && udp.recv()) ++late;
  EXPECT_LT(late, 10) << "replies still relayed after the control connection closed";
  EXPECT_FALSE(udp.recv()) << "replies still relayed after the control connection closed";
  stop = true;
  pusher.join();
}

// ---- handshake deadline ----

constexpr auto kDeadline = 400ms;

class SocksStallTest : public SocksListenerTest, public ::testing::WithParamInterface<StallCase> {};

// A client that never finishes its negotiation is closed at the handshake deadline, counted
// from the accept, even while it keeps sending bytes.
TEST_P(SocksStallTest, ClosedAtTheHandshakeDeadline) {
  ScopedHandshakeTimeout timeout(kDeadline);
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  ExpectClosedAtHandshakeDeadline(portOf(l->Address()), GetParam().prefix, GetParam().trickle, kDeadline);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocksStallTest,
    ::testing::Values(StallCase{"NothingSent", ""},
                      StallCase{"Socks5SilentAfterGreeting", std::string("\x05\x01\x00", 3)},
                      // The request names a 32-byte domain that comes one byte at a time.
                      StallCase{"Socks5TricklingRequest", std::string("\x05\x01\x00\x05\x01\x00\x03\x20", 8), 100ms},
                      // A CONNECT whose user id is never terminated.
                      StallCase{"Socks4SilentMidRequest", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8)},
                      StallCase{"Socks4TricklingUserId", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8), 100ms}),
    StallCaseName);

// Once the negotiation is done the deadline is gone: a relayed connection idle for several
// deadlines still carries data both ways.
TEST_F(SocksListenerTest, RelayedConnectionOutlivesTheHandshakeDeadline) {
  ScopedHandshakeTimeout timeout(kDeadline);
  listener::testing::EchoTunnel echo;
  auto l = startOn(echo);
  ASSERT_TRUE(l);
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    size_t replySize;
    std::string replyStart;
  };
  const Case cases[] = {
      {"socks5", {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80}, 12, std::string("\x05\x00\x05\x00", 4)},
      {"socks4", {4, 1, 0, 80, 127, 0, 0, 1, 0}, 8, std::string("\x00\x5a", 2)},
  };
  for (const auto& c : cases) {
    Client client(portOf(l->Address()));
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    EXPECT_TRUE(client.Recv(c.replySize).starts_with(c.replyStart)) << c.name;
    ASSERT_TRUE(listener::testing::HandshakeDeadlinePassed(portOf(l->Address()))) << c.name;
    ASSERT_TRUE(client.Send("ping")) << c.name;
    EXPECT_EQ(client.Recv(4), "ping") << c.name;
  }
}

// A UDP association lasts as long as its client keeps the control connection open, however
// long that is.
TEST_F(SocksListenerTest, UdpAssociationOutlivesTheHandshakeDeadline) {
  auto echo = lunvo::testing::UdpEcho::Start();
  if (echo.port == 0) GTEST_SKIP() << "socat not available";
  ScopedHandshakeTimeout timeout(kDeadline);
  auto l = start(auth::Default());
  ASSERT_TRUE(l);
  auto u = NewUDP(l->Address(), *tunnel::DefaultTunnel());
  ASSERT_TRUE(u) << u.error().message();
  const uint16_t port = portOf(l->Address());
  const IpAddr loopback = *IpAddr::Parse("127.0.0.1");
  Client ctl(port);
  ASSERT_TRUE(ctl.Send(std::vector<uint8_t>{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(ctl.Recv(12).size(), 12u);
  ASSERT_TRUE(listener::testing::HandshakeDeadlinePassed(port)) << "a silent client was not closed";
  EXPECT_EQ(AssociationCount(port, loopback), 1);
  Udp udp;
  udp.sendTo(port, datagramTo(echo.port, "late"));
  auto got = udp.recv();
  ASSERT_TRUE(got) << "association gone after the handshake deadline";
  EXPECT_EQ(*got, datagramTo(echo.port, "late"));
}

}  // namespace
}  // namespace lunvo::listener::socks
