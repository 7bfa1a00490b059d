// The Hysteria v1 client against our small Hysteria v1 server on loopback: TCP to a socat echo
// with 1 MiB and its SHA-256, UDP to a UDP echo (whole and fragmented), over every packet form
// (plain, XPlus, WeChat video with and without XPlus, hopping over three ports), the hello's
// refusal, the server's answers, reconnects and closing.
#include "transport/hysteria/client/client.h"

#include <gtest/gtest.h>

#include <future>

#include "common/base/testing/testing.h"
#include "testing/peers.h"
#include "transport/hysteria/client/server_testing.h"
#include "transport/quic/congestion/brutal/brutal.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::hysteria {
namespace {

using namespace std::chrono_literals;
using common::base::testing::Eventually;
namespace qt = quic::quictest;

const char* const kAlpn = "hysteria";

// Resolves numeric addresses and opens loopback sockets, counting them.
class LoopbackDialer final : public PacketDialer {
public:
  Context GetContext() const override { return Context::Background(); }
  Task<Result<AddrPort>> RemoteAddr(std::string address) override {
    auto a = AddrPort::Parse(address);
    if (!a) co_return std::unexpected(Error::New("no such host: " + address));
    co_return *a;
  }
  Task<Result<NetPacketConnPtr>> ListenPacket(AddrPort) override {
    ++opened;
    co_return qt::NewLoopbackSocket();
  }
  std::atomic<int> opened{0};
};

Bytes bytesOf(std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  return Bytes(b.begin(), b.end());
}

struct Fixture {
  qt::Pki pki;
  std::unique_ptr<hytest::Server> srv;
  std::shared_ptr<LoopbackDialer> dialer = std::make_shared<LoopbackDialer>();
  std::vector<uint64_t> grantedRates;  // what the congestion factory was called with
  std::mutex mu;

  explicit Fixture(hytest::ServerOptions o = {}) {
    o.QUIC.MaxIdleTimeout = 20s;
    auto s = hytest::Server::Start(pki.ServerTls({kAlpn}), std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    srv = std::move(*s);
  }
  ClientOptions options(std::string auth = "secret") {
    ClientOptions o;
    o.ServerAddr = srv->Addr().String();
    o.SendBPS = 11'000'000;
    o.RecvBPS = 22'000'000;
    o.Auth = bytesOf(auth);
    o.TLS = pki.ClientTls({kAlpn});
    o.QUIC.EnableDatagrams = true;
    o.QUIC.MaxIdleTimeout = 20s;
    o.Congestion = [this](uint64_t bps) -> std::unique_ptr<quic::CongestionControl> {
      std::lock_guard lk(mu);
      grantedRates.push_back(bps);
      return std::make_unique<quic::congestion::brutal::BrutalSender>(quic::ByteCount(bps));
    };
    return o;
  }
};

Task<Result<NetConnPtr>> dialTo(std::shared_ptr<Client> cl, uint16_t port, std::shared_ptr<PacketDialer> d) {
  std::string host = "127.0.0.1";
  co_return co_await cl->DialTCP(std::move(host), port, std::move(d));
}

Task<void> writeAll(std::shared_ptr<NetConn> c, std::shared_ptr<std::vector<std::byte>> d) {
  auto w = co_await c->Write(*d);
  (void)w;
}

// 1 MiB (or data) out and back through the echo; gives the SHA-256 of what came back.
Task<Result<std::string>> tcpEcho(std::shared_ptr<Client> cl, std::shared_ptr<PacketDialer> d, uint16_t port,
                                  std::shared_ptr<std::vector<std::byte>> data) {
  std::string host = "127.0.0.1";
  auto c = co_await cl->DialTCP(std::move(host), port, std::move(d));
  if (!c) co_return std::unexpected(c.error());
  std::shared_ptr<NetConn> sc = std::move(*c);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, writeAll(sc, data), logOnError);
  std::vector<std::byte> got(data->size());
  size_t have = 0;
  while (have < got.size()) {
    auto n = co_await sc->Read(std::span(got).subspan(have));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(Error::New("short echo"));
    have += *n;
  }
  (void)sc->Close();
  co_return qt::Sha256(got);
}

// One payload to the UDP echo and its answer back; gives the source the answer named.
Task<Result<std::string>> udpEcho(UDPConn& u, uint16_t port, std::vector<std::byte> data) {
  std::string to = "127.0.0.1:" + std::to_string(port);
  auto w = co_await u.WriteTo(data, std::move(to));
  if (!w) co_return std::unexpected(w.error());
  auto m = co_await u.ReadFrom();
  if (!m) co_return std::unexpected(m.error());
  if (!std::equal(data.begin(), data.end(), m->Data.begin(), m->Data.end()))
    co_return std::unexpected(Error::New("echo of " + std::to_string(m->Data.size()) + " bytes differs"));
  co_return m->Addr;
}

Task<Result<std::string>> udpRoundTrip(std::shared_ptr<Client> cl, std::shared_ptr<PacketDialer> d, uint16_t port,
                                       std::vector<size_t> sizes) {
  auto u = co_await cl->DialUDP(std::move(d));
  if (!u) co_return std::unexpected(u.error());
  std::string from;
  for (size_t n : sizes) {
    auto payload = qt::RandomBytes(n);
    auto r = co_await udpEcho(**u, port, std::move(payload));
    if (!r) co_return std::unexpected(Errorf("{} bytes: %w", r.error(), n));
    from = *r;
  }
  (void)(*u)->Close();
  co_return from;
}

// Round trips on one session until done() or the time is up; gives the rounds made.
Task<Result<int>> keepUdpBusy(std::shared_ptr<Client> cl, std::shared_ptr<PacketDialer> d, uint16_t port,
                              std::function<bool()> done, std::chrono::seconds limit) {
  auto u = co_await cl->DialUDP(std::move(d));
  if (!u) co_return std::unexpected(u.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int round = 0;
  for (; !done() && std::chrono::steady_clock::now() < deadline; ++round) {
    auto payload = qt::RandomBytes(round % 2 ? 3000 : 500);
    auto r = co_await udpEcho(**u, port, std::move(payload));
    if (!r) co_return std::unexpected(Errorf("round {}: %w", r.error(), round));
  }
  (void)(*u)->Close();
  co_return round;
}

// Every packet form carries 1 MiB both ways and UDP payloads that fit one datagram and ones
// that need fragments; the server saw our hello and the factory got the server's receive rate.
TEST(HysteriaClient, EveryPacketFormCarriesTcpAndUdp) {
  auto tcp = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(tcp.port, 0) << "socat TCP echo did not start";
  auto udp = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(udp.port, 0) << "UDP echo did not start";
  auto key = std::make_shared<XPlusObfuscator>(bytesOf("obfs-password"));
  struct Case {
    std::string name;
    std::string protocol;
    bool obfs = false;
    bool wechat = false;
  };
  const std::vector<Case> cases = {
      {"plain", "", false, false},
      {"udp", "udp", false, false},
      {"xplus", "udp", true, false},
      {"wechat", "wechat-video", false, true},
      {"wechat+xplus", "wechat-video", true, true},
  };
  for (const auto& c : cases) {
    hytest::ServerOptions so;
    so.Obfs = c.obfs ? key : nullptr;
    so.WeChat = c.wechat;
    Fixture f(so);
    auto o = f.options();
    o.Protocol = c.protocol;
    o.Obfs = c.obfs ? key : nullptr;
    auto cl = Client::New(std::move(o));
    auto big = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(1 << 20));
    auto r = qt::RunBounded(60s, [&] { return tcpEcho(cl, f.dialer, tcp.port, big); });
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, qt::Sha256(*big)) << c.name;
    auto u = qt::RunBounded(30s, [&] { return udpRoundTrip(cl, f.dialer, udp.port, {1, 1000, 3000, 20000}); });
    ASSERT_TRUE(u) << c.name << ": " << u.error().message();
    EXPECT_EQ(*u, "127.0.0.1:" + std::to_string(udp.port)) << c.name;
    auto hellos = f.srv->Hellos();
    ASSERT_EQ(hellos.size(), 1u) << c.name << ": one connection carries everything";
    EXPECT_EQ(hellos[0].SendBPS, 11'000'000u) << c.name;
    EXPECT_EQ(hellos[0].RecvBPS, 22'000'000u) << c.name;
    EXPECT_EQ(hellos[0].Auth, bytesOf("secret")) << c.name;
    {
      std::lock_guard lk(f.mu);
      EXPECT_EQ(f.grantedRates, std::vector<uint64_t>{2'000'000}) << c.name;
    }
    EXPECT_EQ(f.dialer->opened.load(), 1) << c.name;
    (void)cl->Close();
  }
}

// Hopping over three loopback ports with XPlus on both ends: the connection lives on while the
// client changes its socket and server port, and every port gets traffic.
TEST(HysteriaClient, HopsAcrossThreeLoopbackPorts) {
  auto tcp = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(tcp.port, 0);
  auto udp = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(udp.port, 0);
  auto key = std::make_shared<XPlusObfuscator>(bytesOf("hop-key"));
  hytest::ServerOptions so;
  so.Obfs = key;
  so.Ports = 3;
  Fixture f(so);
  auto ports = f.srv->Ports();
  auto o = f.options();
  o.ServerPorts = std::to_string(ports[0]) + "," + std::to_string(ports[1]) + "," + std::to_string(ports[2]);
  o.Obfs = key;
  // The outbound's shortest interval: a hop needs the server's validation of the new path (a
  // round trip) before the next one retires the socket it answers to.
  o.HopInterval = 1s;
  auto cl = Client::New(std::move(o));
  auto big = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(1 << 20));
  auto r = qt::RunBounded(60s, [&] { return tcpEcho(cl, f.dialer, tcp.port, big); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, qt::Sha256(*big));
  // One UDP session kept busy until every server port got datagrams and the client hopped
  // sockets at least twice (bounded by a minute).
  auto spreadOut = [&]() -> bool {
    auto counts = f.srv->DatagramsPerPort();
    return std::all_of(counts.begin(), counts.end(), [](uint64_t n) { return n > 0; }) &&
           f.srv->ClientPorts().size() >= 3;
  };
  auto rounds = qt::RunBounded(90s, [&] { return keepUdpBusy(cl, f.dialer, udp.port, spreadOut, 60s); });
  ASSERT_TRUE(rounds) << rounds.error().message();
  const bool spread = spreadOut();
  EXPECT_TRUE(spread) << "datagrams per port: " << ::testing::PrintToString(f.srv->DatagramsPerPort());
  EXPECT_EQ(f.srv->Hellos().size(), 1u) << "hops keep the one connection";
  EXPECT_GE(f.dialer->opened.load(), 3);
  (void)cl->Close();
}

// A refusing hello, whatever its OK byte, gives "auth error: " with the server's message, and
// the client closes with code 2 and "auth error".
TEST(HysteriaClient, RefusedHelloIsAnAuthError) {
  struct Case {
    uint8_t okByte;
    std::string message;
  };
  const std::vector<Case> cases = {{0, "wrong password"}, {2, "wrong password"}, {0, ""}};
  for (const auto& c : cases) {
    hytest::ServerOptions so;
    so.RefuseByte = c.okByte;
    so.RefuseMessage = c.message;
    Fixture f(so);
    auto cl = Client::New(f.options("not-the-secret"));
    auto r = qt::RunBounded(20s, [&]() -> Task<Result<NetConnPtr>> { return dialTo(cl, 9, f.dialer); });
    ASSERT_FALSE(r) << int(c.okByte);
    EXPECT_EQ(r.error().message(), "auth error: " + c.message);
    ASSERT_EQ(f.srv->Connections().size(), 1u);
    auto sc = f.srv->Connections()[0];
    ASSERT_TRUE(Eventually([&] { return sc->PeerCloseInfo().has_value(); }, 10s));
    EXPECT_TRUE(sc->PeerCloseInfo()->Application);
    EXPECT_EQ(sc->PeerCloseInfo()->Code, kCloseAuthError);
    EXPECT_EQ(sc->PeerCloseInfo()->Reason, "auth error");
    std::lock_guard lk(f.mu);
    EXPECT_TRUE(f.grantedRates.empty()) << "no controller for a refused connection";
  }
}

// A server that takes the hello and never answers fails the dial after the hello time limit
// with the read's time-out; the client closes with code 1 "protocol error".
TEST(HysteriaClient, SilentServerTimesTheHelloOut) {
  hytest::ServerOptions so;
  so.SilentHello = true;
  Fixture f(so);
  auto o = f.options();
  o.HelloTimeout = 300ms;
  auto cl = Client::New(std::move(o));
  auto r = qt::RunBounded(20s, [&] { return dialTo(cl, 9, f.dialer); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded())) << r.error().message();
  ASSERT_EQ(f.srv->Connections().size(), 1u);
  auto sc = f.srv->Connections()[0];
  ASSERT_TRUE(Eventually([&] { return sc->PeerCloseInfo().has_value(); }, 10s));
  EXPECT_EQ(sc->PeerCloseInfo()->Code, kCloseProtocolError);
  EXPECT_EQ(sc->PeerCloseInfo()->Reason, "protocol error");
  EXPECT_EQ(cl->Session(), nullptr) << "nothing stored";
}

// A refused TCP request is "connection rejected: " with the message, on the dial or, with fast
// open, on the first read; the connection stays for the next request.
TEST(HysteriaClient, RejectedRequestsAndFastOpen) {
  auto tcp = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(tcp.port, 0);
  hytest::ServerOptions so;
  so.RefusedHosts = {"blocked.example"};
  Fixture f(so);
  for (bool fastOpen : {false, true}) {
    auto o = f.options();
    o.FastOpen = fastOpen;
    auto cl = Client::New(std::move(o));
    auto r = qt::RunBounded(20s, [&]() -> Task<Result<std::string>> {
      std::string host = "blocked.example";
      std::shared_ptr<PacketDialer> d = f.dialer;
      auto c = co_await cl->DialTCP(std::move(host), 80, std::move(d));
      if (!c) co_return std::unexpected(c.error());
      if (!fastOpen) co_return std::string("dialled");
      std::array<std::byte, 16> buf{};
      auto n = co_await (*c)->Read(buf);
      if (n) co_return std::string("read");
      co_return std::unexpected(n.error());
    });
    ASSERT_FALSE(r) << fastOpen;
    EXPECT_EQ(r.error().message(), "connection rejected: blocked") << fastOpen;
    auto data = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(70'000));
    auto ok = qt::RunBounded(20s, [&] { return tcpEcho(cl, f.dialer, tcp.port, data); });
    ASSERT_TRUE(ok) << fastOpen << ": " << ok.error().message();
    EXPECT_EQ(*ok, qt::Sha256(*data));
    (void)cl->Close();
  }
  EXPECT_EQ(f.srv->Hellos().size(), 2u) << "one connection per client, kept after a refusal";
}

// When the server closes the connection the next dial connects anew; the replaced connection
// ends on our side and its datagram task lets go of it.
TEST(HysteriaClient, ReconnectsAfterTheServerCloses) {
  auto tcp = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(tcp.port, 0);
  auto udp = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(udp.port, 0);
  Fixture f;
  auto cl = Client::New(f.options());
  auto data = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(10'000));
  auto first = qt::RunBounded(20s, [&] { return tcpEcho(cl, f.dialer, tcp.port, data); });
  ASSERT_TRUE(first) << first.error().message();
  std::weak_ptr<quic::Connection> old = cl->Session();
  ASSERT_FALSE(old.expired());
  f.srv->CloseConnections(0, "bye");
  ASSERT_TRUE(Eventually([&] {
    auto o = old.lock();
    return o && o->CloseReason().has_value();
  }, 10s));
  auto second = qt::RunBounded(20s, [&] { return tcpEcho(cl, f.dialer, tcp.port, data); });
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, qt::Sha256(*data));
  EXPECT_EQ(f.srv->Hellos().size(), 2u);
  EXPECT_NE(cl->Session(), old.lock());
  auto u = qt::RunBounded(20s, [&] { return udpRoundTrip(cl, f.dialer, udp.port, {100, 4000}); });
  ASSERT_TRUE(u) << u.error().message();
  // Nothing holds the replaced connection any more: its receive task ended.
  f.srv.reset();
  EXPECT_TRUE(Eventually([&] { return old.expired(); }, 10s));
  (void)cl->Close();
}

// After Close every dial fails with "closed" and no socket is opened.
TEST(HysteriaClient, ClosedClientDialsNothing) {
  auto tcp = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(tcp.port, 0);
  Fixture f;
  auto cl = Client::New(f.options());
  auto data = std::make_shared<std::vector<std::byte>>(qt::RandomBytes(1000));
  ASSERT_TRUE(qt::RunBounded(20s, [&] { return tcpEcho(cl, f.dialer, tcp.port, data); }));
  auto sc = f.srv->Connections().at(0);
  ASSERT_TRUE(cl->Close());
  ASSERT_TRUE(Eventually([&] { return sc->PeerCloseInfo().has_value(); }, 10s));
  EXPECT_EQ(sc->PeerCloseInfo()->Code, 0u);
  const int opened = f.dialer->opened.load();
  auto t = qt::RunBounded(10s, [&]() -> Task<Result<NetConnPtr>> { return dialTo(cl, 9, f.dialer); });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "closed");
  auto u = qt::RunBounded(10s, [&]() -> Task<Result<UDPConnPtr>> { std::shared_ptr<PacketDialer> d = f.dialer; co_return co_await cl->DialUDP(std::move(d)); });
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "closed");
  EXPECT_EQ(f.dialer->opened.load(), opened);
}

// The peer's stream limit reached is returned as it is and does not reconnect.
TEST(HysteriaClient, StreamLimitDoesNotReconnect) {
  auto tcp = lunvo::testing::SocatTcpEcho::Start();
  ASSERT_NE(tcp.port, 0);
  hytest::ServerOptions so;
  so.QUIC.MaxIncomingStreams = 3;  // the control stream and two more
  Fixture f(so);
  auto cl = Client::New(f.options());
  auto r = qt::RunBounded(20s, [&]() -> Task<Result<std::vector<NetConnPtr>>> {
    std::vector<NetConnPtr> open;
    for (int i = 0; i < 2; ++i) {
      auto c = co_await dialTo(cl, tcp.port, f.dialer);
      if (!c) co_return std::unexpected(c.error());
      open.push_back(std::move(*c));
    }
    auto third = co_await dialTo(cl, tcp.port, f.dialer);
    if (third) co_return std::unexpected(Error::New("a third stream opened"));
    if (!third.error().Is(quic::ErrStreamLimit())) co_return std::unexpected(third.error());
    co_return open;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(f.srv->Hellos().size(), 1u);
  EXPECT_EQ(f.dialer->opened.load(), 1);
  (void)cl->Close();
}

// A datagram limit that leaves no room, or that would need more than 255 fragments, fails the
// write instead of sending a broken message; a payload that needs no fragment still goes.
TEST(HysteriaClient, UnsendableUdpPayloadsFail) {
  auto udp = lunvo::testing::UdpEcho::Start();
  ASSERT_NE(udp.port, 0);
  hytest::ServerOptions so;
  so.QUIC.MaxDatagramFrameSize = 60;
  Fixture f(so);
  auto cl = Client::New(f.options());
  auto r = qt::RunBounded(20s, [&]() -> Task<Result<std::vector<std::string>>> {
    std::shared_ptr<PacketDialer> d = f.dialer;
    auto u = co_await cl->DialUDP(std::move(d));
    if (!u) co_return std::unexpected(u.error());
    std::vector<std::string> outcomes;
    for (size_t n : {size_t(10), size_t(5000), size_t(65000)}) {
      auto payload = qt::RandomBytes(n);
      std::string to = "127.0.0.1:" + std::to_string(udp.port);
      auto w = co_await (*u)->WriteTo(payload, std::move(to));
      outcomes.push_back(w ? "sent" : w.error().message());
    }
    // A host so long that no data fits next to it.
    auto payload = qt::RandomBytes(10);
    std::string longHost = std::string(40, 'h') + ".example:53";
    auto w = co_await (*u)->WriteTo(payload, std::move(longHost));
    outcomes.push_back(w ? "sent" : w.error().message());
    co_return outcomes;
  });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], "sent");
  EXPECT_EQ((*r)[1], "sent") << "5,000 bytes fit in fewer than 256 fragments";
  EXPECT_NE((*r)[2], "sent");
  EXPECT_NE((*r)[2].find("255"), std::string::npos) << (*r)[2];
  EXPECT_NE((*r)[3], "sent");
  (void)cl->Close();
}

// A read deadline that passes ends the session: a waiting read fails with "closed".
TEST(HysteriaClient, UdpReadDeadlineEndsTheSession) {
  Fixture f;
  auto cl = Client::New(f.options());
  auto r = qt::RunBounded(20s, [&]() -> Task<Result<std::string>> {
    std::shared_ptr<PacketDialer> d = f.dialer;
    auto u = co_await cl->DialUDP(std::move(d));
    if (!u) co_return std::unexpected(u.error());
    (void)(*u)->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
    auto m = co_await (*u)->ReadFrom();
    if (m) co_return std::string("read a message");
    co_return m.error().message();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "closed");
  (void)cl->Close();
}

// Unknown packet forms fail before any socket is opened.
TEST(HysteriaClient, UnknownProtocolsOpenNoSocket) {
  Fixture f;
  for (auto [protocol, want] : std::vector<std::pair<std::string, std::string>>{
           {"faketcp", "faketcp is not supported on this platform"}, {"tcp", "unsupported protocol: tcp"}}) {
    auto o = f.options();
    o.Protocol = protocol;
    auto cl = Client::New(std::move(o));
    auto r = qt::RunBounded(10s, [&]() -> Task<Result<NetConnPtr>> { return dialTo(cl, 9, f.dialer); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_EQ(f.dialer->opened.load(), 0);
}

}  // namespace
}  // namespace lunvo::transport::hysteria
