/*
 * Exercises the SOCKS5 client at three depths: its handshake and UDP header code against literal
 * byte tables, adapter construction from YAML, and whole dials and UDP sessions over loopback. The
 * table tests keep wire bytes and expected results side by side, with an empty error text meaning
 * success. End-to-end tests talk either to a real danted, started per test and skipped when it
 * cannot run, or to a small server scripted with raw sockets. Coroutine calls go through RunSync
 * on the shared runtime, so each step's result is in hand before the next begins.
 */
#include "adapter/outbound/socks5/socks5.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "adapter/outbound/testing/roundtrip.h"
#include "adapter/parser.h"
#include "common/base/testing/testing.h"
#include "testing/peers.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using common::base::testing::bytes;
using common::base::testing::tcpPair;
using common::base::testing::text;
using outbound::testing::EchoRoundTrip;
using outbound::testing::RandomBytes;
using outbound::testing::TempDir;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// A bad address is recorded as a test failure, but the metadata is still returned, so callers need
// no check of their own. UDP sessions must pass the network explicitly, since TCP is the default.
constant::MetadataPtr dest(const std::string& address, constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(address));
  m->NetWork = net;
  return m;
}

// Takes ints so that numbers, hex values and characters can be mixed in one list; each is cut to
// its low eight bits.
std::vector<uint8_t> u8(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int x : l) v.push_back(uint8_t(x));
  return v;
}
// A view, not a copy: the vector must outlive the span. A temporary is fine only when the span is
// used up within the same full expression.
std::span<const std::byte> asBytes(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

// ---- the handshake against a scripted server ----

struct HandshakeCase {
  // Becomes the suffix of the test's name, so it has to be unique within the table and made of
  // characters GoogleTest accepts there.
  std::string name;
  socks5::User user;
  std::vector<uint8_t> server;       // everything the server answers (sent at once)
  std::vector<uint8_t> clientSends;  // the greeting and what follows, as the server must see it
  std::string error;                 // empty: success
  std::string bound;                 // the bound address on success
};

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, MatchesTable) {
  const auto& c = GetParam();
  auto [client, server] = tcpPair(DefaultRuntime().io());
  // The whole answer is written before the client starts, so no second thread is needed: the few
  // bytes wait in the socket. Ending the write side then makes a truncated script show up as an
  // end of stream, where an open one would leave the client waiting.
  ASSERT_TRUE(RunSync(ex(), server->Write(asBytes(c.server))));
  (void)server->CloseWrite();
  const auto addr = u8({1, 10, 0, 0, 1, 0, 80});
  auto r = RunSync(ex(), socks5::ClientHandshake(*client, socks5::kCmdConnect, addr, c.user));
  (void)client->Close();
  std::vector<std::byte> seen(4096);
  size_t got = 0;
  // Ends because the client was closed just above: the server side drains what was sent and then
  // reads the end of the stream. The handshakes here send a few dozen bytes at most, far below the
  // 4096 reserved.
  for (;;) {
    auto n = RunSync(ex(), server->Read(std::span(seen).subspan(got)));
    if (!n || *n == 0) break;
    got += *n;
  }
  seen.resize(got);
  // An empty clientSends means the row does not check the request, not that the client must stay
  // silent.
  if (!c.clientSends.empty()) {
    EXPECT_EQ(text(seen), text(asBytes(c.clientSends)));
  }
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().message();
    // A reply carries either a domain or an IP. The port is appended without brackets, so an IPv6
    // row reads "2001:db8::1:256", where 256 is the port from the bytes 1, 0.
    std::string b = r->host.empty() ? r->ip.String() : r->host;
    EXPECT_EQ(b + ":" + std::to_string(r->port), c.bound);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The CONNECT request for the address used in every row: version 5, command 1, a reserved zero,
// then the seven address bytes. Rows append it to the greeting and any login message they expect.
const auto kConnect10 = u8({5, 1, 0, 1, 10, 0, 0, 1, 0, 80});

// Each server script is a two-byte method choice, a two-byte login status if method 2 was chosen,
// then the reply. In NoAuthBoundIPv4, 5, 0 picks no authentication, 5, 0, 0 reports success, 1
// announces IPv4, and 0x1f, 0x90 is port 8080. TruncatedBoundAddress stops after two of the six
// address and port bytes and expects "unexpected EOF", while NoReplyAtAll sends nothing and
// expects plain "EOF".
INSTANTIATE_TEST_SUITE_P(
    Socks5, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"NoAuthBoundIPv4", {}, u8({5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0x1f, 0x90}),
                      [] { auto v = u8({5, 1, 0}); v.insert(v.end(), kConnect10.begin(), kConnect10.end()); return v; }(),
                      "", "1.2.3.4:8080"},
        HandshakeCase{"BoundDomain", {}, u8({5, 0, 5, 0, 0, 3, 3, 'a', '.', 'b', 0, 7}), {}, "", "a.b:7"},
        HandshakeCase{"BoundIPv6", {}, u8({5, 0, 5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}),
                      {}, "", "2001:db8::1:256"},
        // A username with an empty password offers method 2 and sends a zero-length password.
        HandshakeCase{"UserWithEmptyPassword", {"u", ""}, u8({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
                      [] { auto v = u8({5, 1, 2, 1, 1, 'u', 0}); v.insert(v.end(), kConnect10.begin(), kConnect10.end()); return v; }(),
                      "", "0.0.0.0:0"},
        // A password alone offers only "no authentication".
        HandshakeCase{"PasswordWithoutUser", {"", "p"}, u8({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
                      [] { auto v = u8({5, 1, 0}); v.insert(v.end(), kConnect10.begin(), kConnect10.end()); return v; }(),
                      "", "0.0.0.0:0"},
        // The server may skip authentication although it was offered.
        HandshakeCase{"ServerPicksNoAuth", {"u", "p"}, u8({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
                      [] { auto v = u8({5, 1, 2}); v.insert(v.end(), kConnect10.begin(), kConnect10.end()); return v; }(),
                      "", "0.0.0.0:0"},
        HandshakeCase{"VersionError", {}, u8({4, 0}), {}, "SOCKS version error", ""},
        HandshakeCase{"AuthAskedWithoutUser", {}, u8({5, 2}), u8({5, 1, 0}), "auth failed", ""},
        HandshakeCase{"NoAcceptableMethod", {}, u8({5, 0xff}), u8({5, 1, 0}), "SOCKS need auth", ""},
        HandshakeCase{"Rejected", {"u", "p"}, u8({5, 2, 1, 1}), u8({5, 1, 2, 1, 1, 'u', 1, 'p'}),
                      "rejected username/password", ""},
        HandshakeCase{"StatusRefused", {}, u8({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), {}, "SOCKS error: 5", ""},
        HandshakeCase{"UnknownBoundType", {}, u8({5, 0, 5, 0, 0, 9, 0, 0}), {}, "SOCKS error: 8", ""},
        HandshakeCase{"TruncatedBoundAddress", {}, u8({5, 0, 5, 0, 0, 1, 1, 2}), {}, "unexpected EOF", ""},
        HandshakeCase{"NoReplyAtAll", {}, {}, {}, "EOF", ""}),
    [](const auto& info) { return info.param.name; });

// ---- UDP datagram header ----

struct DecodeCase {
  std::string name;
  std::vector<uint8_t> packet;
  // Empty when the packet must decode; otherwise the exact message, and source and payload are not
  // looked at.
  std::string error;
  std::string source;
  std::string payload;
};

class DecodeUDPTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUDPTest, MatchesTable) {
  const auto& c = GetParam();
  auto r = socks5::DecodeUDPPacket(asBytes(c.packet));
  if (!c.error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  std::string host = r->addr.host.empty() ? r->addr.ip.String() : r->addr.host;
  EXPECT_EQ(host + ":" + std::to_string(r->addr.port), c.source);
  // The offset counts from the start of the packet, so the payload is found in the caller's own
  // buffer. For the IPv4 row the header takes 3 + 1 + 4 + 2 = 10 bytes, leaving "hi"; for the
  // one-letter domain it takes 3 + 1 + 1 + 1 + 2 = 8, leaving "z".
  EXPECT_EQ(text(asBytes(c.packet).subspan(r->payloadOffset)), c.payload);
}

// A header with no payload behind it is valid, as IPv6Empty shows. The last two rows promise more
// than they hold: TruncatedIPv6 has 6 bytes where address and port need 18, and
// DomainLongerThanPacket claims a 9-byte name with 3 bytes left.
INSTANTIATE_TEST_SUITE_P(
    Socks5, DecodeUDPTest,
    ::testing::Values(DecodeCase{"IPv4", u8({0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'h', 'i'}), "", "127.0.0.1:53", "hi"},
                      DecodeCase{"IPv6Empty", u8({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}), "",
                                 "::1:1", ""},
                      DecodeCase{"Domain", u8({0, 0, 0, 3, 1, 'x', 0, 2, 'z'}), "", "x:2", "z"},
                      DecodeCase{"Short", u8({0, 0, 0, 1}), "insufficient length of packet", "", ""},
                      DecodeCase{"Reserved", u8({0, 1, 0, 1, 1, 1, 1, 1, 0, 0}), "reserved fields should be zero", "", ""},
                      DecodeCase{"Fragment", u8({0, 0, 1, 1, 1, 1, 1, 1, 0, 0}), "discarding fragmented payload", "", ""},
                      DecodeCase{"UnknownType", u8({0, 0, 0, 7, 1, 1, 1, 1, 0, 0}), "failed to read UDP header", "", ""},
                      DecodeCase{"TruncatedIPv6", u8({0, 0, 0, 4, 1, 1, 1, 1, 0, 0}), "failed to read UDP header", "", ""},
                      DecodeCase{"DomainLongerThanPacket", u8({0, 0, 0, 3, 9, 'x', 0, 2}), "failed to read UDP header",
                                 "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(Socks5CodecTest, EncodeUDPPacketRefusesAnEmptyAddress) {
  auto r = socks5::EncodeUDPPacket({}, bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "address is invalid");
  auto addr = socks5::ParseAddrToSocksAddr(Addr::Udp(AddrPort(*IpAddr::Parse("::ffff:1.2.3.4"), 9)));
  EXPECT_EQ(addr, u8({1, 1, 2, 3, 4, 0, 9}));  // IPv4-mapped goes as IPv4
  // Encoding puts three zero bytes (two reserved, one fragment number) before the address, then
  // the payload, which is the layout DecodeUDPPacket reads back.
  auto p = socks5::EncodeUDPPacket(addr, bytes("x"));
  ASSERT_TRUE(p);
  EXPECT_EQ(text(*p), text(asBytes(u8({0, 0, 0, 1, 1, 2, 3, 4, 0, 9, 'x'}))));
}

// ---- construction through the outbound factory ----

struct BuildCase {
  std::string name;
  std::string yaml;
  // Matched as a substring here, unlike the handshake and decoding tables, so that surrounding
  // text in the message may change.
  std::string error;  // empty: built
  std::string addr;
  bool udp = false;
};

class Socks5BuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(Socks5BuildTest, MatchesTable) {
  // Runs once per row in the same process, so registering again must stay harmless.
  RegisterSocks5();
  const auto& c = GetParam();
  auto p = ParseProxy(YAML::Load(c.yaml));
  if (!c.error.empty()) {
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().message().find(c.error), std::string::npos) << p.error().message();
    return;
  }
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Addr(), c.addr);
  EXPECT_EQ((*p)->SupportUDP(), c.udp);
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Socks5);
}

// Rows that leave out udp expect it to be off. An IPv6 server is given bare in the YAML and must
// come back bracketed, since a port follows it; an unknown ip-version is accepted rather than
// refused.
INSTANTIATE_TEST_SUITE_P(
    Socks5, Socks5BuildTest,
    ::testing::Values(
        BuildCase{"HostName", "{type: socks5, name: a, server: proxy.example, port: 1080}", "", "proxy.example:1080"},
        BuildCase{"IPv6Bracketed", "{type: socks5, name: a, server: '2001:db8::1', port: 1080, udp: true}", "",
                  "[2001:db8::1]:1080", true},
        BuildCase{"UnknownIpVersionIsDual", "{type: socks5, name: a, server: 1.2.3.4, port: 1, ip-version: weird}", "",
                  "1.2.3.4:1"},
        BuildCase{"BadFingerprint", "{type: socks5, name: a, server: h, port: 1, tls: true, fingerprint: zz}", "fingerprint",
                  ""}),
    [](const auto& info) { return info.param.name; });

// ---- against danted ----

// danted on loopback in a mount namespace of its own, where /etc/passwd and /etc/shadow are
// private copies holding the test user: the username method checks system accounts, and the
// machine's own are left untouched.
struct Danted {
  // Declared before proc and therefore destroyed after it: the directory holds the configuration,
  // log and pid file the daemon uses.
  TempDir dir;
  uint16_t port = 0;
  lunvo::testing::Process proc;

  static constexpr const char* kUser = "lvsocks";
  static constexpr const char* kPassword = "s3cret";

  // Writes the configuration and account files, launches the daemon and waits for its port. False
  // means that the program or root rights are missing, or that the port did not open in time; the
  // tests turn it into a skip. Root is needed to read /etc/shadow and to make the mounts.
  bool start(bool auth) {
    if (!lunvo::testing::HaveProgram("danted") || ::geteuid() != 0) return false;
    port = outbound::testing::DaemonPort();
    {
      // The inner scope closes the stream, so the file is complete on disk before the daemon reads
      // it.
      std::ofstream conf(dir.path + "/danted.conf");
      conf << "logoutput: " << dir.path << "/log\n"
           << "internal: 127.0.0.1 port = " << port << "\nexternal: 127.0.0.1\n"
           << "socksmethod: " << (auth ? "username" : "none") << "\nclientmethod: none\n"
           << "user.privileged: root\nuser.unprivileged: nobody\n"
           << "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
           << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
    }
    // Copied and then extended, not written afresh, so that root and nobody, which the
    // configuration names, still resolve inside the namespace.
    std::filesystem::copy_file("/etc/passwd", dir.path + "/passwd");
    std::filesystem::copy_file("/etc/shadow", dir.path + "/shadow");
    std::ofstream(dir.path + "/passwd", std::ios::app) << kUser << ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(dir.path + "/shadow", std::ios::app)
        << kUser << ":$6$lunvotest$zc6NpGnJoNFm8GGHx77EW9CV.7E/d2XE7G97.7BHDLqm5laqmPNR8XEaC9iOsrKHNRwANa5DxZ753Hg6LEEYz1"
        << ":19000:0:99999:7:::\n";
    // Chained with && so that danted does not start unless both copies are in place. The exec lets
    // it take over the shell's process, so a signal meant for the shell reaches the daemon itself.
    const std::string script = "mount --bind " + dir.path + "/passwd /etc/passwd && mount --bind " + dir.path +
                               "/shadow /etc/shadow && exec danted -f " + dir.path + "/danted.conf -p " + dir.path +
                               "/pid -N 1";
    // The 120-second limit ends the daemon even if the test process dies before it can clean up.
    proc = lunvo::testing::Process({"timeout", "120", "unshare", "--mount", "sh", "-c", script});
    return lunvo::testing::WaitTcp(port);
  }
};

std::shared_ptr<Socks5> adapterFor(uint16_t port, std::string user = {}, std::string pass = {}, bool udp = false) {
  Socks5Option o;
  // The name is what a dialled connection reports in Chains(), which TcpRoundTrip compares.
  o.Name = "s5";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = std::move(user);
  o.Password = std::move(pass);
  o.UDP = udp;
  auto a = NewSocks5(o);
  EXPECT_TRUE(a);
  return *a;
}

struct DantedCase {
  std::string name;
  // Chooses the one method danted accepts: username when set, none otherwise.
  bool serverAuth;
  std::string user, pass;
  std::string error;  // empty: the round trip works
};

class DantedTest : public ::testing::TestWithParam<DantedCase> {};

TEST_P(DantedTest, TcpRoundTrip) {
  const auto& c = GetParam();
  Danted d;
  if (!d.start(c.serverAuth)) GTEST_SKIP() << "danted needs root and the danted package";
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);
  auto a = adapterFor(d.port, c.user, c.pass);
  auto conn = RunSync(ex(), a->DialContext(Context::Background(), dest("127.0.0.1:" + std::to_string(echo.port))));
  if (!c.error.empty()) {
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->Chains(), (constant::Chain{"s5"}));
  // 1 MiB is far more than one segment or read carries, so the transfer has to survive being split
  // and joined again.
  const auto data = RandomBytes(1 << 20);
  auto back = EchoRoundTrip(**conn, data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == data);
}

// The two failures come from different stages. Without a user the client offers only "no
// authentication", which this server refuses outright; with a wrong password the method is agreed
// and the login is then rejected.
INSTANTIATE_TEST_SUITE_P(
    Socks5, DantedTest,
    ::testing::Values(DantedCase{"NoAuth", false, "", "", ""},
                      DantedCase{"UserPassword", true, Danted::kUser, Danted::kPassword, ""},
                      DantedCase{"WrongPassword", true, Danted::kUser, "nope", "rejected username/password"},
                      DantedCase{"NoCredentials", true, "", "", "SOCKS need auth"}),
    [](const auto& info) { return info.param.name; });

TEST(DantedUdpTest, AssociateRoundTripsThroughAnEcho) {
  // Each round has its own daemon, since the accepted method is fixed in its configuration.
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "with user/password" : "without authentication");
    Danted d;
    if (!d.start(auth)) GTEST_SKIP() << "danted needs root and the danted package";
    auto echo = outbound::testing::StartUdpEcho();
    ASSERT_NE(echo.port, 0);
    auto a = auth ? adapterFor(d.port, Danted::kUser, Danted::kPassword, true) : adapterFor(d.port, {}, {}, true);
    const std::string to = "127.0.0.1:" + std::to_string(echo.port);
    auto pc = RunSync(ex(), a->ListenPacketContext(Context::Background(), dest(to, constant::NetWork::UDP)));
    ASSERT_TRUE(pc) << pc.error().message();
    const Addr echoAddr = Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), echo.port));
    const auto payload = RandomBytes(1200, 3);
    std::array<std::byte, 4096> buf{};
    // UDP may lose a datagram: a few tries, each bounded.
    bool ok = false;
    // Each try sends the same payload, so an echo arriving late from an earlier try counts as
    // well. The deadline is an absolute time and is therefore set again each round; five tries
    // wait about five seconds in reads at most.
    for (int i = 0; i < 5 && !ok; ++i) {
      ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(payload, echoAddr)));
      (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
      auto r = RunSync(ex(), (*pc)->ReadFrom(buf));
      if (!r) continue;
      EXPECT_EQ(r->second.String(), echoAddr.String());
      // The length is compared first, so that a short datagram cannot match on its leading bytes
      // alone.
      ok = r->first == payload.size() && std::equal(payload.begin(), payload.end(), buf.begin());
    }
    EXPECT_TRUE(ok);
    (void)(*pc)->Close();
  }
}

// ---- the relay filter and session end, against a scripted server ----

TEST(Socks5UdpTest, OnlyTheAnnouncedRelaySpeaksAndTheControlConnectionBoundsTheSession) {
  asio::io_context& io = DefaultRuntime().io();
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket relay(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Shares the relay's address and differs only in port, so the filter has to compare ports too.
  asio::ip::udp::socket stranger(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Sent to the client in big-endian order: port 40000 would go as 156, 64, since 156 * 256 + 64 =
  // 40000.
  const uint16_t relayPort = relay.local_endpoint().port();

  // Lives outside the thread so that the control connection stays open after the script finishes;
  // closing it is a later step of the test. The join below orders the two threads' use of it.
  asio::ip::tcp::socket control(io);
  std::thread server([&] {
    control = acc.accept();
    std::array<uint8_t, 64> b{};
    // Exact lengths matter, because a read waits until its buffer is full: the greeting is 5, 1,
    // 0, and the request is 3 bytes plus a 7-byte IPv4 address.
    asio::read(control, asio::buffer(b, 3));           // greeting
    asio::write(control, asio::buffer(u8({5, 0})));
    asio::read(control, asio::buffer(b, 10));          // UDP ASSOCIATE 0.0.0.0:0
    // 0.0.0.0 stands for the proxy's own address.
    asio::write(control, asio::buffer(u8({5, 0, 0, 1, 0, 0, 0, 0, uint8_t(relayPort >> 8), uint8_t(relayPort & 0xff)})));
  });
  auto a = adapterFor(acc.local_endpoint().port(), {}, {}, true);
  auto pc = RunSync(ex(), a->ListenPacketContext(Context::Background(), dest("9.9.9.9:53", constant::NetWork::UDP)));
  // Joined before the assertion, since a failed ASSERT returns at once and destroying a joinable
  // thread terminates the process.
  server.join();
  ASSERT_TRUE(pc) << pc.error().message();

  const Addr target = Addr::Udp(AddrPort(*IpAddr::Parse("9.9.9.9"), 53));
  ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(bytes("q"), target)));
  std::array<uint8_t, 64> in{};
  asio::ip::udp::endpoint client;
  // Also learns the client's UDP endpoint, which the datagrams sent back below need.
  const size_t n = relay.receive_from(asio::buffer(in), client);
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + n), u8({0, 0, 0, 1, 9, 9, 9, 9, 0, 53, 'q'}));

  const auto from9 = u8({0, 0, 0, 1, 9, 9, 9, 9, 0, 53});
  // Takes the header by value, so from9 stays intact for the next datagram.
  auto withPayload = [&](std::vector<uint8_t> h, char c) { h.push_back(uint8_t(c)); return h; };
  // Sent ahead of the relay's own datagram, so a missing filter would show as "x" being read in
  // place of "a".
  stranger.send_to(asio::buffer(withPayload(from9, 'x')), client);  // not the relay: dropped
  relay.send_to(asio::buffer(withPayload(from9, 'a')), client);
  std::array<std::byte, 256> buf{};
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  auto r = RunSync(ex(), (*pc)->ReadFrom(buf));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text(std::span(buf).first(r->first)), "a");
  EXPECT_EQ(r->second.String(), target.String());

  auto fragmented = withPayload(from9, 'f');
  // Byte 2 is the fragment number. Unlike a stranger's datagram, which is skipped silently, a
  // fragment from the relay comes back to the reader as an error.
  fragmented[2] = 1;
  relay.send_to(asio::buffer(fragmented), client);
  r = RunSync(ex(), (*pc)->ReadFrom(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "discarding fragmented payload");

  // The proxy ending the control connection ends the session.
  control.close();
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  r = RunSync(ex(), (*pc)->ReadFrom(buf));
  ASSERT_FALSE(r);
  // Any error but the deadline will do: it shows that the closed control connection ended the
  // read, not the three-second timer.
  EXPECT_FALSE(r.error().Is(errors::DeadlineExceeded())) << r.error().message();
}

// ---- a silent server and the caller's context ----

TEST(Socks5ContextTest, SilentServerGivesTheContextErrorAndClosesTheConnection) {
  asio::io_context& io = DefaultRuntime().io();
  // Nothing accepts until the dial has failed. The kernel completes the TCP connection from the
  // listen backlog, so the client connects, sends its greeting and waits for an answer that does
  // not come.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto a = adapterFor(acc.local_endpoint().port());
  for (bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    auto [ctx, cancel] = deadline ? Context::WithTimeout(Context::Background(), 300ms)
                                  : Context::WithCancel(Context::Background());
    std::thread canceller;
    if (!deadline) {
      // Holding cancel by reference is sound because the thread is joined before this round's
      // scope ends.
      canceller = std::thread([&cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
    }
    auto r = RunSync(ex(), a->DialContext(ctx, dest("10.0.0.1:80")));
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    // The two causes must stay distinguishable: an expired deadline and a cancellation give
    // different errors.
    EXPECT_TRUE(r.error().SameAs(deadline ? errors::ContextDeadline() : errors::Canceled())) << r.error().message();
    // The server sees the greeting and then the end of the connection.
    asio::ip::tcp::socket s = acc.accept();
    std::array<uint8_t, 16> b{};
    boost::system::error_code ec;
    // Reads until the buffer is full or the stream ends. Stopping at 3 of 16 bytes with eof proves
    // both that only the greeting was sent and that the client closed; a connection left open
    // would block here.
    size_t n = asio::read(s, asio::buffer(b), ec);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

}  // namespace
}  // namespace lunvo::adapter::outbound

namespace lunvo::adapter::outbound {
namespace {

// Failed handshakes, successful dials and UDP sessions all give their descriptors back.
TEST(Socks5LeakTest, NoDescriptorGrowth) {
  Danted d;
  // Authentication is switched on so that the wrong password really fails its handshake.
  if (!d.start(true)) GTEST_SKIP() << "danted needs root and the danted package";
  auto echo = outbound::testing::StartTcpEcho();
  ASSERT_NE(echo.port, 0);
  auto good = adapterFor(d.port, Danted::kUser, Danted::kPassword, true);
  auto bad = adapterFor(d.port, Danted::kUser, "nope");
  const std::string to = "127.0.0.1:" + std::to_string(echo.port);
  // One successful dial, one rejected login and one UDP session, all released when the call
  // returns.
  auto once = [&] {
    auto c = RunSync(ex(), good->DialContext(Context::Background(), dest(to)));
    ASSERT_TRUE(c) << c.error().message();
    auto back = EchoRoundTrip(**c, RandomBytes(100));
    ASSERT_TRUE(back);
    auto f = RunSync(ex(), bad->DialContext(Context::Background(), dest(to)));
    ASSERT_FALSE(f);
    // No datagram is sent, so nothing has to listen on port 9; only setting up and ending the
    // session matters.
    auto pc = RunSync(ex(), good->ListenPacketContext(Context::Background(), dest("127.0.0.1:9", constant::NetWork::UDP)));
    ASSERT_TRUE(pc) << pc.error().message();
  };
  once();  // warm-up: lazily made process-wide state
  // Lets the warm-up's own sessions finish closing. Descriptors still open at this point would
  // raise the baseline and could hide a small leak.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int before = common::base::testing::openDescriptors();
  // Fifty rounds make even one lost descriptor per round stand out as a growth of 50.
  for (int i = 0; i < 50; ++i) once();
  // Closing is synchronous, but the UDP sessions' control watchers end on the io threads.
  int after = 0;
  // Polls for up to 100 * 20 ms = 2 seconds and stops as soon as the count is back at the
  // baseline.
  for (int w = 0; w < 100; ++w) {
    after = common::base::testing::openDescriptors();
    if (after <= before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(after, before);
}

}  // namespace
}  // namespace lunvo::adapter::outbound
