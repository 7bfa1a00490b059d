// The client's counting and forced closes, against our server.
#include "transport/tuic/client/client.h"
#include "transport/tuic/client/pool.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "transport/quic/quic_testing.h"
#include "transport/tuic/server/server.h"
#include "transport/tuic/v4/protocol.h"

namespace lunvo::transport::tuic::client {
namespace {

using namespace std::chrono_literals;
using common::base::testing::Eventually;
namespace qt = quic::quictest;
using types::UdpRelayMode;

const std::array<uint8_t, 16> kUuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

quic::Config quicCfg() {
  quic::Config c;
  c.EnableDatagrams = true;
  c.MaxIdleTimeout = 10s;
  return c;
}

Task<Result<void>> holdStream(NetConnPtr c, Addr, std::string) {
  std::array<std::byte, 1024> buf{};
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) break;
  }
  co_return Result<void>{};
}

void echoPacket(Addr to, server::UdpPacketPtr p, std::string) {
  Addr from = Addr::Udp(AddrPort(to.Ip(), to.Port()));
  std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
  (void)p->WriteBack(data, from);
}

Task<Result<quic::ConnectionPtr>> dialTo(AddrPort a, component::tls::Config tls) {
  auto sock = qt::NewLoopbackSocket();
  auto cfg = quicCfg();
  co_return co_await quic::Dial(std::move(sock), a, std::move(tls), std::move(cfg));
}

struct Fixture {
  qt::Pki pki;
  server::ServerPtr srv;
  AddrPort addr;
  Fixture() {
    server::ServerOption o;
    o.Users[kUuid] = "pw";
    o.HandleTcpFn = holdStream;
    o.HandleUdpFn = echoPacket;
    auto l = quic::Listen(qt::NewLoopbackSocket(), pki.ServerTls({"h3"}), quicCfg());
    srv = *server::Server::New(std::move(o), std::move(*l));
    addr = *AddrPort::Parse(srv->ListenAddr().String());
    asio::co_spawn(DefaultRuntime().ConnIo(), srv->Serve(), [](std::exception_ptr, Error) {});
  }
  ~Fixture() { (void)srv->Close(); }
  std::shared_ptr<ClientOption> option(int64_t maxOpen) {
    auto o = std::make_shared<ClientOption>();
    o->Version = 5;
    o->Uuid = kUuid;
    o->Password = "pw";
    o->MaxOpenStreams = maxOpen;
    o->GiveBackDelay = 300ms;
    return o;
  }
  DialFunc dialer() {
    auto tls = pki.ClientTls({"h3"});
    auto a = addr;
    return [tls, a](Context) { return dialTo(a, tls); };
  }
  std::shared_ptr<Client> client(int64_t maxOpen, bool udp) {
    auto o = std::make_shared<ClientOption>();
    o->Version = 5;
    o->Uuid = kUuid;
    o->Password = "pw";
    o->MaxOpenStreams = maxOpen;
    o->GiveBackDelay = 300ms;
    auto tls = pki.ClientTls({"h3"});
    auto a = addr;
    return Client::New(o, udp, [tls, a](Context) { return dialTo(a, tls); });
  }
};

Task<Result<std::vector<std::string>>> dialMany(std::shared_ptr<Client> c, std::vector<std::string> hosts,
                                                std::vector<NetConnPtr>* keep) {
  std::vector<std::string> outcomes;
  for (const auto& h : hosts) {
    constant::Metadata m;
    m.Host = h;
    m.DstPort = 80;
    auto r = co_await c->DialContext(Context::Background(), m);
    if (r) {
      outcomes.push_back("ok");
      keep->push_back(std::move(*r));
    } else {
      outcomes.push_back(r.error().Is(ErrTooManyOpenStreams()) ? "too many" : "other");
    }
  }
  co_return outcomes;
}

// A limit of 3 admits 2 counted streams; a failure before the stream exists takes no count,
// so failing dials never use the limit up.
TEST(TuicClientTest, CountingAndTheLimit) {
  Fixture f;
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    std::vector<std::string> want;
  };
  const std::string tooLong(300, 'x');
  std::vector<Case> cases;
  cases.push_back({"limit", {"a.example", "b.example", "c.example"}, {"ok", "ok", "too many"}});
  cases.push_back({"failures give back", {tooLong, tooLong, tooLong, tooLong, "a.example", "b.example"},
                   {"other", "other", "other", "other", "ok", "ok"}});
  for (const auto& c : cases) {
    auto cl = f.client(3, false);
    std::vector<NetConnPtr> keep;
    auto r = qt::RunBounded(10s, [&] { return dialMany(cl, c.hosts, &keep); });
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name;
    EXPECT_EQ(cl->OpenStreams(), 2) << c.name;
    // Closed streams give their count back after the delay.
    for (auto& k : keep) (void)k->Close();
    EXPECT_TRUE(Eventually([&] { return cl->OpenStreams() == 0; })) << c.name;
  }
}

Task<Result<void>> roundTrip(NetPacketConn& pc) {
  const Addr to = Addr::Udp(*AddrPort::Parse("127.0.0.1:7"));
  std::string msg = "ping";
  auto w = co_await pc.WriteTo(std::as_bytes(std::span(msg)), to);
  if (!w) co_return Fail(w.error());
  std::array<std::byte, 64> buf{};
  (void)pc.SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  auto r = co_await pc.ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<std::string>> forcedCloseScenario(std::shared_ptr<Client> c) {
  auto a = co_await c->ListenPacket(Context::Background());
  if (!a) co_return Fail(a.error());
  auto ra = co_await roundTrip(**a);
  if (!ra) co_return Fail(ra.error().wrap("first association"));
  auto s1 = c->Session();
  c->ForceClose(s1, Error::NewTimeout("i/o timeout"));
  auto deadA = co_await roundTrip(**a);
  if (deadA) co_return Fail("the association of the closed session still reads");
  auto b = co_await c->ListenPacket(Context::Background());
  if (!b) co_return Fail(b.error());
  if (c->Session() == s1) co_return Fail("no new session");
  // A late report about the old session leaves the new session's association alone.
  c->ForceClose(s1, Error::NewTimeout("i/o timeout"));
  auto rb = co_await roundTrip(**b);
  if (!rb) co_return Fail(rb.error().wrap("association on the new session"));
  co_return std::string("ok");
}

TEST(TuicClientTest, ForcedCloseEndsOnlyThatSessionsAssociations) {
  Fixture f;
  auto c = f.client(100, true);
  auto r = qt::RunBounded(20s, [&] { return forcedCloseScenario(c); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "ok");
}

Task<Result<NetConnPtr>> openStream(std::shared_ptr<Client> c) {
  constant::Metadata m;
  m.Host = "a.example";
  m.DstPort = 80;
  co_return co_await c->DialContext(Context::Background(), m);
}

Task<Result<NetPacketConnPtr>> openAssociation(std::shared_ptr<Client> c) {
  auto pc = co_await c->ListenPacket(Context::Background());
  if (!pc) co_return Fail(pc.error());
  auto rt = co_await roundTrip(**pc);
  if (!rt) co_return Fail(rt.error());
  co_return std::move(*pc);
}

// A client outlives the pool's share while a connection made through it is open, though its
// session's receive loops would keep running; once the last holder lets go, the session closes.
TEST(TuicClientTest, LettingGoOfTheClientClosesItsSession) {
  Fixture f;
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "association" : "stream");
    auto c = f.client(100, udp);
    NetConnPtr stream;
    NetPacketConnPtr assoc;
    if (udp) {
      auto pc = qt::RunBounded(10s, [&] { return openAssociation(c); });
      ASSERT_TRUE(pc) << pc.error().message();
      assoc = std::move(*pc);
    } else {
      auto sc = qt::RunBounded(10s, [&] { return openStream(c); });
      ASSERT_TRUE(sc) << sc.error().message();
      stream = std::move(*sc);
    }
    auto sess = c->Session();
    ASSERT_TRUE(sess);
    c.reset();
    // The connection still works after the client is gone (a round trip for the association,
    // a write for the stream), which a session closed by the client's end would refuse.
    if (udp) {
      auto again = qt::RunBounded(10s, [&] { return roundTrip(*assoc); });
      EXPECT_TRUE(again) << again.error().message();
      EXPECT_FALSE(sess->CloseReason()) << sess->CloseReason()->message();
      (void)assoc->Close();
      assoc.reset();
    } else {
      auto wrote = qt::RunBounded(10s, [&]() -> Task<Result<size_t>> {
        const std::string msg = "still open";
        co_return co_await stream->Write(std::as_bytes(std::span(msg)));
      });
      EXPECT_TRUE(wrote) << wrote.error().message();
      EXPECT_FALSE(sess->CloseReason()) << sess->CloseReason()->message();
      (void)stream->Close();
      stream.reset();
    }
    // Well inside the 10 s idle timeout, so only the client's clean-up can have closed it.
    ASSERT_TRUE(Eventually([&] { return bool(sess->CloseReason()); }, 3s)) << "the session outlived every holder of its client";
    EXPECT_EQ(sess->CloseReason()->message(), "quic: connection closed");
  }
}

Task<Result<void>> poolDials(PoolClient& pool, int n, std::vector<NetConnPtr>* keep) {
  constant::Metadata m;
  m.Host = "a.example";
  m.DstPort = 80;
  for (int i = 0; i < n; ++i) {
    auto r = co_await pool.DialContext(Context::Background(), m);
    if (!r) co_return Fail(r.error());
    keep->push_back(std::move(*r));
  }
  co_return Result<void>{};
}

Task<Result<NetPacketConnPtr>> poolListen(PoolClient& pool) { co_return co_await pool.ListenPacket(Context::Background()); }

// Streams share a client until its limit; then a new client at the front takes them; UDP has
// clients (and sessions) of its own.
TEST(TuicPoolTest, ReuseLimitsAndKinds) {
  Fixture f;
  PoolClient pool(f.option(3), f.dialer());
  std::vector<NetConnPtr> keep;
  ASSERT_TRUE(qt::RunBounded(10s, [&] { return poolDials(pool, 2, &keep); }));
  ASSERT_EQ(pool.Clients(false).size(), 1u);  // both on one client
  EXPECT_EQ(pool.Clients(false)[0]->OpenStreams(), 2);
  ASSERT_TRUE(qt::RunBounded(10s, [&] { return poolDials(pool, 1, &keep); }));
  auto tcp = pool.Clients(false);
  ASSERT_EQ(tcp.size(), 2u);  // the first was at its limit
  EXPECT_EQ(tcp[0]->OpenStreams(), 1);
  EXPECT_EQ(tcp[1]->OpenStreams(), 2);
  // The next pick is the one with fewer streams: the new client.
  ASSERT_TRUE(qt::RunBounded(10s, [&] { return poolDials(pool, 1, &keep); }));
  EXPECT_EQ(pool.Clients(false)[0]->OpenStreams(), 2);
  EXPECT_EQ(pool.Clients(false).size(), 2u);

  auto pc = qt::RunBounded(10s, [&] { return poolListen(pool); });
  ASSERT_TRUE(pc) << pc.error().message();
  auto udp = pool.Clients(true);
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_NE(udp[0]->Session(), tcp[0]->Session());
  EXPECT_NE(udp[0]->Session(), tcp[1]->Session());
  (void)(*pc)->Close();
}

// An idle client (no counted stream, last picked more than 30 minutes ago) is closed by the next
// pick of its kind; one picked exactly 30 minutes ago stays.
TEST(TuicPoolTest, IdleClientsAreReaped) {
  Fixture f;
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  PoolClient pool(f.option(2), f.dialer(), [now] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load()));
  });
  std::vector<NetConnPtr> keep;
  // Two clients: the first reaches its limit of one stream.
  ASSERT_TRUE(qt::RunBounded(10s, [&] { return poolDials(pool, 2, &keep); }));
  auto two = pool.Clients(false);
  ASSERT_EQ(two.size(), 2u);
  for (auto& k : keep) (void)k->Close();
  keep.clear();
  ASSERT_TRUE(Eventually([&] { return two[0]->OpenStreams() == 0 && two[1]->OpenStreams() == 0; }));
  ASSERT_EQ(two[0]->OpenStreams() + two[1]->OpenStreams(), 0);

  *now = 30 * 60;  // exactly 30 minutes: both stay
  ASSERT_TRUE(qt::RunBounded(10s, [&] { return poolDials(pool, 1, &keep); }));
  EXPECT_EQ(pool.Clients(false).size(), 2u);
  for (auto& k : keep) (void)k->Close();
  keep.clear();
  ASSERT_TRUE(Eventually([&] { return two[0]->OpenStreams() == 0; }));
  ASSERT_EQ(two[0]->OpenStreams(), 0);
  // The newest was picked (equal counts) and so renewed; the older one now lies over 30
  // minutes back and goes on the next pick.
  *now = 30 * 60 + 1;
  ASSERT_TRUE(qt::RunBounded(10s, [&] { return poolDials(pool, 1, &keep); }));
  auto left = pool.Clients(false);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], two[0]);
}

}  // namespace
}  // namespace lunvo::transport::tuic::client
