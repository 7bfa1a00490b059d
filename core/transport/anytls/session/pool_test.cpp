// The client's session pool over loopback sessions: reuse of an idle session, the newest idle
// session first, idle expiry with the clock moved by hand, the interval floors, dial failures
// and closing with streams open.
#include "transport/anytls/session/pool.h"

#include <gtest/gtest.h>

#include "transport/anytls/session/session_testing.h"

namespace lunvo::transport::anytls::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using common::base::testing::bytes;
using common::base::testing::Eventually;
using common::base::testing::tcpPair;

// Every dial makes a loopback pair and serves its far end with an echoing server session.
struct Servers {
  // Guards all, which dialEcho fills while a test may be reading it; dials is atomic and needs no
  // lock.
  std::mutex mu;
  std::vector<SessionPtr> all;
  std::atomic<int> dials{0};
};

Task<Result<NetConnPtr>> dialEcho(std::shared_ptr<Servers> s) {
  ++s->dials;
  auto [a, b] = tcpPair(DefaultRuntime().io());
  auto srv = Session::NewServer(std::move(b), padding::NewDefaultHolder(), EchoStream);
  {
    std::lock_guard lk(s->mu);
    // The list also keeps each server session alive as long as its Servers, so a test can close
    // one by hand.
    s->all.push_back(srv);
  }
  asio::co_spawn(srv->Executor(), srv->Serve(), logOnError);
  co_return NetConnPtr(std::move(a));
}

PoolPtr newPool(std::shared_ptr<Servers> s, int64_t minIdle = 0) {
  PoolOptions o;
  o.dial = [s](Context) { return dialEcho(s); };
  o.padding = padding::NewDefaultHolder();
  o.checkInterval = 30s;
  o.idleTimeout = 30s;
  o.minIdleSession = minIdle;
  o.clientName = "test/1";
  return Pool::New(std::move(o));
}

// The write is what carries the open to the server, because the client holds its settings and
// first open frame back until there is data. The echo then proves both directions, and since
// frames are handled in order, the server's settings have been processed by the time it is read.
Task<Result<StreamPtr>> openEchoed(PoolPtr p) {
  auto st = co_await p->CreateStream(Context::Background());
  if (!st) co_return Fail(st.error());
  if (auto w = co_await (*st)->Write(bytes("ping")); !w) co_return Fail(w.error());
  std::array<std::byte, 4> buf{};
  (void)(*st)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  if (auto r = co_await common::net::ReadFull(**st, buf); !r) co_return Fail(r.error());
  co_return std::move(*st);
}

// A failed open is recorded as a test failure and gives null, so callers check the pointer before
// using it.
StreamPtr open(const PoolPtr& p) {
  auto st = RunSync(ex(), openEchoed(p));
  EXPECT_TRUE(st) << st.error().message();
  return st ? std::move(*st) : nullptr;
}

TEST(AnyTLSPool, SequentialStreamsShareOneSession) {
  auto servers = std::make_shared<Servers>();
  auto p = newPool(servers);
  auto a = open(p);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID(), 1u);
  (void)a->Close();
  // Close runs the stream's close hook before it returns, so the idle list can be checked without
  // waiting.
  EXPECT_EQ(p->IdleSeqs(), std::vector<uint64_t>{1});
  auto b = open(p);
  ASSERT_TRUE(b);
  // Stream ids count within one session: id 2 with dials still at 1 means the first session was
  // used again.
  EXPECT_EQ(b->ID(), 2u);
  EXPECT_EQ(servers->dials.load(), 1);
  EXPECT_EQ(p->SessionCount(), 1u);
  (void)p->Close();
}

TEST(AnyTLSPool, NewestIdleSessionFirst) {
  auto servers = std::make_shared<Servers>();
  auto p = newPool(servers);
  std::vector<StreamPtr> open3;
  // All three streams stay open, so no session is idle at any of these calls and each stream needs
  // a dial of its own.
  for (int i = 0; i < 3; ++i) open3.push_back(open(p));
  EXPECT_EQ(servers->dials.load(), 3);
  for (auto& s : open3) (void)s->Close();
  EXPECT_EQ(p->IdleSeqs(), (std::vector<uint64_t>{3, 2, 1}));
  auto next = open(p);
  ASSERT_TRUE(next);
  EXPECT_EQ(p->IdleSeqs(), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(next->ID(), 2u);  // the second stream of session 3
  (void)p->Close();
}

TEST(AnyTLSPool, IdleCleanupKeepsTheNewest) {
  struct Case {
    int64_t minIdle;
    std::vector<uint64_t> kept;
  };
  for (const Case& c : {Case{0, {}}, Case{1, {3}}, Case{2, {3, 2}}, Case{5, {3, 2, 1}}}) {
    SCOPED_TRACE(c.minIdle);
    auto clock = std::make_shared<FakeClock>();
    // The fake clock must be in place before the sessions go idle, since their idle times are
    // measured against the Advance calls below. The read deadline in openEchoed still uses the
    // real steady clock.
    ScopedClock scoped(clock);
    auto servers = std::make_shared<Servers>();
    auto p = newPool(servers, c.minIdle);
    std::vector<StreamPtr> open3;
    for (int i = 0; i < 3; ++i) open3.push_back(open(p));
    for (auto& s : open3) (void)s->Close();
    clock->Advance(20s);
    p->IdleCleanup();  // nothing has timed out yet
    EXPECT_EQ(p->IdleSeqs(), (std::vector<uint64_t>{3, 2, 1}));
    // The sessions have now been idle for 40 s, past the 30 s timeout, and only the newest minIdle
    // of them stay. With 2, session 1 goes; with 5, all three stay.
    clock->Advance(20s);
    p->IdleCleanup();
    EXPECT_EQ(p->IdleSeqs(), c.kept);
    EXPECT_EQ(p->SessionCount(), c.kept.size());
    // A kept session got a full timeout again: 29 s later it is still there.
    clock->Advance(29s);
    p->IdleCleanup();
    EXPECT_EQ(p->IdleSeqs(), c.kept);
    (void)p->Close();
  }
}

TEST(AnyTLSPool, IntervalFloors) {
  struct Case {
    std::chrono::seconds given, used;
  };
  // This is not a plain lower bound: 0 s and 5 s both turn into 30 s, while 6 s is kept as given.
  for (const Case& c : {Case{0s, 30s}, Case{5s, 30s}, Case{6s, 6s}, Case{40s, 40s}}) {
    PoolOptions o;
    // No stream is opened in this test, so the dial never runs.
    o.dial = [](Context) -> Task<Result<NetConnPtr>> { co_return Fail("unused"); };
    o.padding = padding::NewDefaultHolder();
    o.checkInterval = c.given;
    o.idleTimeout = c.given;
    auto p = Pool::New(std::move(o));
    EXPECT_EQ(p->CheckInterval(), c.used);
    EXPECT_EQ(p->IdleTimeout(), c.used);
    (void)p->Close();
  }
}

Task<Result<NetConnPtr>> failDial() { co_return Fail("boom"); }

TEST(AnyTLSPool, DialFailureIsWrapped) {
  PoolOptions o;
  o.dial = [](Context) { return failDial(); };
  o.padding = padding::NewDefaultHolder();
  auto p = Pool::New(std::move(o));
  auto st = RunSync(ex(), p->CreateStream(Context::Background()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create session: boom");
  (void)p->Close();
}

// The text "data" marks a read that succeeded, which makes the caller's comparison fail. The
// deadline ends the wait after 5 s if the stream was not closed.
Task<std::string> readErr(NetConn& c) {
  std::array<std::byte, 4> buf{};
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto r = co_await c.Read(buf);
  co_return r ? std::string("data") : r.error().message();
}

TEST(AnyTLSPool, CloseEndsOpenStreams) {
  auto servers = std::make_shared<Servers>();
  auto p = newPool(servers);
  auto a = open(p);
  ASSERT_TRUE(a);
  EXPECT_TRUE(p->Close());
  EXPECT_EQ(RunSync(ex(), readErr(*a)), "use of closed network connection");
  (void)a->Close();  // its session is closed: nothing goes back to the idle list
  EXPECT_EQ(p->IdleCount(), 0u);
  // A failed dial would carry the "failed to create session" prefix, so this bare error is the
  // closed pool's own.
  auto st = RunSync(ex(), p->CreateStream(Context::Background()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "io: read/write on closed pipe");
}

// A session that closed while idle (the server went away) leaves the idle list at once.
TEST(AnyTLSPool, ClosedSessionLeavesTheIdleList) {
  auto servers = std::make_shared<Servers>();
  auto p = newPool(servers);
  auto a = open(p);
  ASSERT_TRUE(a);
  (void)a->Close();
  ASSERT_EQ(p->IdleCount(), 1u);
  {
    std::lock_guard lk(servers->mu);
    (void)servers->all[0]->Close();
  }
  EXPECT_TRUE(Eventually([&] { return p->IdleCount() == 0; }));
  EXPECT_EQ(p->SessionCount(), 0u);
  auto b = open(p);
  ASSERT_TRUE(b);
  EXPECT_EQ(servers->dials.load(), 2);
  (void)p->Close();
}

}  // namespace
}  // namespace lunvo::transport::anytls::session
