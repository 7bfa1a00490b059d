// Our client against our server over loopback QUIC, both versions, both UDP relay modes.
#include "transport/tuic/server/server.h"

#include <gtest/gtest.h>

#include "common/net/read_full.h"
#include "transport/quic/quic_testing.h"
#include "transport/tuic/client/client.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/protocol.h"

namespace lunvo::transport::tuic::server {
namespace {

using namespace std::chrono_literals;
namespace qt = quic::quictest;
using client::Client;
using client::ClientOption;
using types::UdpRelayMode;

const std::array<uint8_t, 16> kUuid = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
const std::string kToken = "v4-token";
const std::string kPassword = "v5-password";

// Used by both ends. Native relay mode needs datagrams, and Quic mode opens a unidirectional
// stream per packet, hence the room for many streams.
quic::Config quicCfg() {
  quic::Config c;
  c.EnableDatagrams = true;
  c.MaxIdleTimeout = 10s;
  c.MaxIncomingStreams = 1000;
  c.MaxIncomingUniStreams = 1000;
  return c;
}

Task<Result<void>> echoStream(NetConnPtr c, Addr, std::string) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
    auto w = co_await c->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)c->Close();
  co_return Result<void>{};
}

// Replies with the payload, from the destination it was sent to (an IPv4 destination).
void echoPacket(Addr to, UdpPacketPtr p, std::string) {
  if (!to.IsIp() || !to.Ip().Is4()) return;
  Addr from = Addr::Udp(AddrPort(to.Ip(), to.Port()));
  std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
  (void)p->WriteBack(data, from);
}

struct Fixture {
  qt::Pki pki;
  ServerPtr server;
  AddrPort addr;
  std::vector<std::string> users;  // the in-user of each TCP stream served

  // Brings up a listening server, with the echo callbacks filled in where the test gave none.
  // Expectations do not stop the constructor, so a failed step shows up before its result is used.
  explicit Fixture(ServerOption opt) {
    if (!opt.HandleTcpFn) opt.HandleTcpFn = echoStream;
    if (!opt.HandleUdpFn) opt.HandleUdpFn = echoPacket;
    auto l = quic::Listen(qt::NewLoopbackSocket(), pki.ServerTls({"h3"}), quicCfg());
    EXPECT_TRUE(l);
    auto s = Server::New(std::move(opt), std::move(*l));
    EXPECT_TRUE(s);
    server = *s;
    // The port is known only after listening, so it is taken from the listener for the dialer to
    // use.
    addr = *AddrPort::Parse(server->ListenAddr().String());
    asio::co_spawn(DefaultRuntime().ConnIo(), server->Serve(), [](std::exception_ptr, Error) {});
  }
  // Closing the listener ends the Serve coroutine, which was started detached.
  ~Fixture() { (void)server->Close(); }

  client::DialFunc dialer() {
    auto tls = pki.ClientTls({"h3"});
    auto a = addr;
    // Captures copies of the address and TLS settings, not the fixture, and opens a new socket for
    // each dial.
    return [tls, a](Context) { return dialTo(a, tls); };
  }
  static Task<Result<quic::ConnectionPtr>> dialTo(AddrPort a, component::tls::Config tls) {
    auto sock = qt::NewLoopbackSocket();
    auto cfg = quicCfg();
    co_return co_await quic::Dial(std::move(sock), a, std::move(tls), std::move(cfg));
  }
};

ServerOption bothVersions() {
  ServerOption o;
  o.Tokens.push_back(v4::GenTKN(kToken));
  o.Users[kUuid] = kPassword;
  o.AuthenticationTimeout = 3s;
  return o;
}

// Fills in the credentials of both versions, so a test can pick the version alone or spoil one
// credential and leave the rest valid.
std::shared_ptr<ClientOption> clientOpt(int version, UdpRelayMode mode) {
  auto o = std::make_shared<ClientOption>();
  o->Version = version;
  o->Token = v4::GenTKN(kToken);
  o->Uuid = kUuid;
  o->Password = kPassword;
  o->UdpRelayMode = mode;
  o->RequestTimeout = 5s;
  o->MaxUdpRelayPacketSize = 1170;
  return o;
}

constant::Metadata dest(std::string host, uint16_t port) {
  constant::Metadata m;
  m.Host = std::move(host);
  m.DstPort = port;
  return m;
}

// Runs detached, so it shares ownership of the connection and the data: the reader may fail and
// return while the write is still going.
Task<void> writeAll(std::shared_ptr<NetConn> c, std::shared_ptr<std::vector<std::byte>> d) {
  auto w = co_await c->Write(*d);
  (void)w;
}

// Writes data and reads the echo back at the same time; gives the echo's SHA-256.
Task<Result<std::string>> pumpThrough(std::shared_ptr<Client> c, std::vector<std::byte> data) {
  auto m = dest("echo.example", 80);
  auto conn = co_await c->DialContext(Context::Background(), m);
  if (!conn) co_return Fail(conn.error());
  std::shared_ptr<NetConn> sc = std::move(*conn);
  auto ex = co_await asio::this_coro::executor;
  auto dataPtr = std::make_shared<std::vector<std::byte>>(std::move(data));
  // Writing first and reading afterwards could stall on large data: the server stops reading while
  // its echo cannot be sent, and flow control then blocks the client's write as well.
  asio::co_spawn(ex, writeAll(sc, dataPtr), logOnError);
  // Sized to what was sent, so ReadFull finishes on the byte count and needs no end of stream.
  std::vector<std::byte> got(dataPtr->size());
  auto r = co_await ::lunvo::common::net::ReadFull(*sc, got);
  (void)sc->Close();
  if (!r) co_return Fail(r.error());
  co_return qt::Sha256(got);
}

struct Mode {
  int version;
  UdpRelayMode relay;
  std::string name;
};
std::vector<Mode> allModes() {
  return {{4, UdpRelayMode::Native, "v4 native"}, {4, UdpRelayMode::Quic, "v4 quic"},
          {5, UdpRelayMode::Native, "v5 native"}, {5, UdpRelayMode::Quic, "v5 quic"}};
}

// Sends 1 MiB over one stream, then runs eight streams at once through the same client, in each
// version and relay mode.
TEST(TuicEndToEndTest, OneMiBAndEightStreams) {
  Fixture f(bothVersions());
  for (const auto& mode : allModes()) {
    auto c = Client::New(clientOpt(mode.version, mode.relay), false, f.dialer());
    auto data = qt::RandomBytes(1 << 20);
    const std::string want = qt::Sha256(data);
    auto one = qt::RunBounded(30s, [&] { return pumpThrough(c, data); });
    ASSERT_TRUE(one) << mode.name << ": " << one.error().message();
    EXPECT_EQ(*one, want) << mode.name;

    std::vector<std::future<Result<std::string>>> many;
    std::vector<std::string> wants;
    for (int i = 0; i < 8; ++i) {
      // Lengths run from 65536 to 65543 and the contents are random, so data that crossed between
      // streams would change a hash.
      auto d = qt::RandomBytes(64 * 1024 + size_t(i));
      wants.push_back(qt::Sha256(d));
      many.push_back(std::async(std::launch::async, [c, d] { return qt::RunBounded(30s, [&] { return pumpThrough(c, d); }); }));
    }
    for (int i = 0; i < 8; ++i) {
      auto r = many[i].get();
      ASSERT_TRUE(r) << mode.name << " stream " << i << ": " << r.error().message();
      EXPECT_EQ(*r, wants[i]) << mode.name << " stream " << i;
    }
    EXPECT_GE(c->OpenStreams(), 1);  // closed streams stay counted for a while
  }
}

// Sends one packet at a time and waits for its echo, so replies need no matching. Returns the
// received lengths, which the caller compares with the sizes sent.
Task<Result<std::vector<size_t>>> udpRoundTrips(std::shared_ptr<Client> c, std::vector<size_t> sizes) {
  auto pc = co_await c->ListenPacket(Context::Background());
  if (!pc) co_return Fail(pc.error());
  std::vector<size_t> got;
  const Addr to = Addr::Udp(*AddrPort::Parse("127.0.0.1:9999"));
  for (size_t n : sizes) {
    auto data = qt::RandomBytes(n);
    auto w = co_await (*pc)->WriteTo(data, to);
    if (!w) co_return Fail(w.error());
    // Larger than the 65535 bytes version 5 allows, so the buffer itself cannot cut a reply short.
    std::vector<std::byte> buf(70000);
    (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    if (r->second.String() != "127.0.0.1:9999") co_return Fail("reply from " + r->second.String());
    // Compares just the bytes that were sent; extra ones at the end would show in the length
    // recorded below.
    if (!std::equal(data.begin(), data.end(), buf.begin())) co_return Fail("reply differs");
    got.push_back(r->first);
  }
  (void)(*pc)->Close();
  co_return got;
}

// Small packets, one at the relay size, and (version 5) ones that need fragments both ways.
TEST(TuicEndToEndTest, UdpRoundTrips) {
  auto opt = bothVersions();
  // Matches the client's relay size, so both directions split at the same payload length.
  opt.MaxUdpRelayPacketSize = 1170;
  Fixture f(std::move(opt));
  for (const auto& mode : allModes()) {
    std::vector<size_t> sizes = {1, 100, 1170};
    // 3000 bytes is over the native limit of version 4, so that mode leaves it out. In version 5
    // native mode, 20000 bytes take at least 18 fragments of up to 1170 bytes.
    if (mode.version == 5 || mode.relay == UdpRelayMode::Quic) sizes.push_back(3000);
    if (mode.version == 5) sizes.push_back(20000);
    auto c = Client::New(clientOpt(mode.version, mode.relay), true, f.dialer());
    auto r = qt::RunBounded(30s, [&] { return udpRoundTrips(c, sizes); });
    ASSERT_TRUE(r) << mode.name << ": " << r.error().message();
    EXPECT_EQ(*r, sizes) << mode.name;
  }
}

TEST(TuicEndToEndTest, Version4NativeRefusesOversize) {
  Fixture f(bothVersions());
  auto c = Client::New(clientOpt(4, UdpRelayMode::Native), true, f.dialer());
  // One byte over the client's relay size of 1170. The server here keeps its larger default, so
  // the 1170 in the error comes from the client's limit.
  auto r = qt::RunBounded(10s, [&] { return udpRoundTrips(c, {1171}); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("1170"), std::string::npos) << r.error().message();
}

// A wrong credential of either version closes the session: no stream is served.
TEST(TuicEndToEndTest, WrongCredentialsAreRefused) {
  Fixture f(bothVersions());
  // The three cases take different paths in the server: no token matches, a known UUID comes with
  // a token made from another password, and a UUID is not found among the users.
  auto bad4 = clientOpt(4, UdpRelayMode::Native);
  bad4->Token = v4::GenTKN("wrong");
  auto bad5 = clientOpt(5, UdpRelayMode::Native);
  bad5->Password = "wrong";
  auto unknown5 = clientOpt(5, UdpRelayMode::Native);
  unknown5->Uuid[0] ^= 0xFF;
  for (const auto& o : {bad4, bad5, unknown5}) {
    auto c = Client::New(o, false, f.dialer());
    auto data = qt::RandomBytes(1000);
    auto r = qt::RunBounded(10s, [&] { return pumpThrough(c, data); });
    EXPECT_FALSE(r) << "version " << o->Version;
  }
}

// A client that completes the handshake and never authenticates is closed by the sooner of the
// authentication time-out and the handshake deadline.
Task<Result<std::chrono::steady_clock::duration>> timeToClose(client::DialFunc dial) {
  auto start = std::chrono::steady_clock::now();
  auto c = co_await dial(Context::Background());
  if (!c) co_return Fail(c.error());
  auto why = co_await (*c)->Done();
  (void)why;
  co_return std::chrono::steady_clock::now() - start;
}

TEST(TuicServerTest, NoAuthenticationIsClosedByTheSoonerDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds auth;
    std::chrono::milliseconds handshake;
  };
  // Each case puts one limit at 300 ms and the other at 60 s. A server that followed the longer
  // one would overrun the 5 s bound, and the 250 ms floor catches a close that comes too early.
  for (const Case& c : {Case{"handshake deadline first", 60s, 300ms}, Case{"authentication time-out first", 300ms, 60s}}) {
    auto o = bothVersions();
    o.AuthenticationTimeout = c.auth;
    o.HandshakeTimeout = c.handshake;
    Fixture f(o);
    auto r = qt::RunBounded(5s, [&] { return timeToClose(f.dialer()); });
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_GE(*r, 250ms) << c.name;
  }
}

TEST(TuicServerTest, NeedsTokensOrUsers) {
  qt::Pki pki;
  auto l = quic::Listen(qt::NewLoopbackSocket(), pki.ServerTls({"h3"}), quicCfg());
  ASSERT_TRUE(l);
  auto s = Server::New(ServerOption{}, std::move(*l));
  ASSERT_FALSE(s);
}

// Covers a difference in the last byte alone and a shorter input that matches as far as it goes.
TEST(TuicServerTest, ConstantTimeEqual) {
  const std::vector<uint8_t> a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  EXPECT_FALSE(ConstantTimeEqual(a, d));
}

// A session authenticated as version 5 does not serve version 4 commands on it, even valid ones.
Task<Result<bool>> otherVersionOnSession(std::shared_ptr<Client> c5) {
  auto m = dest("echo.example", 80);
  // Brings up the version 5 session before a raw stream is opened on it below.
  auto first = co_await c5->DialContext(Context::Background(), m);
  if (!first) co_return Fail(first.error());
  auto s = c5->Session();
  auto st = co_await s->OpenStream();
  if (!st) co_return Fail(st.error());
  types::Writer w;
  // The server has tokens configured, so this command passes serves() and is parsed in full. It is
  // dropped in admitted(), where the connection's version is 5 and not 4.
  v4::ConnectCmd cmd;
  cmd.ADDR = *types::NewAddress(m);
  cmd.WriteTo(w);
  // Sent along with the command, so a server that did serve the stream would have something to
  // echo.
  std::string hello = "hello";
  for (char ch : hello) w.push_back(std::byte(ch));
  auto wr = co_await (*st)->Write(w);
  if (!wr) co_return Fail(wr.error());
  (void)(*st)->SetReadDeadline(std::chrono::steady_clock::now() + 1500ms);
  std::array<std::byte, 16> buf{};
  auto rd = co_await (*st)->Read(buf);
  (void)(*first)->Close();
  // Dropped: the stream ends at once, with neither a Response nor an echo, and is not held
  // open until the deadline.
  if (!rd) {
    // End of stream and a zero-length read both count as dropped. Running into the deadline is
    // reported as an error, and received bytes make the result false.
    if (rd.error().Is(errors::EOF_())) co_return true;
    co_return Fail(rd.error());
  }
  co_return *rd == 0;
}

TEST(TuicServerTest, CommandsOfTheOtherVersionAreDropped) {
  Fixture f(bothVersions());
  auto c = Client::New(clientOpt(5, UdpRelayMode::Native), false, f.dialer());
  auto r = qt::RunBounded(10s, [&] { return otherVersionOnSession(c); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace lunvo::transport::tuic::server
