/*
 * Drives the delayed connect through a scripted dial function that can be slow, fail or notice an
 * ended context, and once through a real socket on loopback. Reads and writes are spawned on a
 * four-thread runtime and collected as futures, so they overlap as they would in use. Short sleeps
 * and promises put one operation under way before the next begins, and the call counter shows how
 * many dials were made.
 */
#include "component/dialer/tfo.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/use_future.hpp>

#include "component/dialer/test_util.h"

namespace lunvo::component::dialer {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;
using testing::FakeConnState;
using Clock = std::chrono::steady_clock;

using common::base::testing::bytes;

// A connect that takes `delay`, records what it was asked to send, and fails when told to.
struct ScriptedConnect {
  std::chrono::milliseconds delay{0};
  std::string error;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string first;  // guarded by mu
  std::shared_ptr<FakeConnState> conn = std::make_shared<FakeConnState>();

  // The returned function captures this, so the ScriptedConnect must outlive the connection that
  // dials through it.
  tfoConn::DialFn fn() {
    return [this](const Context& ctx, std::span<const std::byte> b) -> Task<Result<NetConnPtr>> {
      ++calls;
      {
        std::lock_guard lk(mu);
        // Copied, because the span refers to the writer's buffer, which may be gone when the test
        // looks.
        first.assign(reinterpret_cast<const char*>(b.data()), b.size());
      }
      auto ex = co_await asio::this_coro::executor;
      if (delay.count()) {
        asio::steady_timer t(ex, delay);
        (void)co_await t.async_wait(use_result);
      }
      // Looked at after the delay, so a context that ended before or during it fails the dial.
      // This is how a write that comes too late gets its timeout error.
      if (auto e = ctx.Err()) co_return Fail(e);
      if (!error.empty()) co_return Fail(error);
      conn->address = "192.0.2.1:443";
      co_return std::make_unique<FakeConn>(ex, conn);
    };
  }
};

class TfoTest : public ::testing::Test {
protected:
  Runtime rt{4};
  ScriptedConnect connect;

  template <typename T>
  std::future<T> spawn(Task<T> t) {
    return asio::co_spawn(rt.executor(), std::move(t), asio::use_future);
  }
  // Takes the string by value: it then lives in the coroutine frame, and the span given to Write
  // stays valid while Write is suspended. The connection is a bare pointer, so a test must collect
  // the future before the connection goes away.
  static Task<Result<size_t>> write(tfoConn* c, std::string s) { co_return co_await c->Write(bytes(s)); }
  // started, when given, is set once the read is under way: on a busy runtime a spawned task may
  // start late, and a read that starts after a Close sees a closed connection, not one closed
  // under it.
  static Task<Result<size_t>> read(tfoConn* c, std::promise<void>* started = nullptr) {
    std::array<std::byte, 8> buf{};
    if (started) started->set_value();
    co_return co_await c->Read(buf);
  }
};

TEST_F(TfoTest, SecondWriteWaitsForTheConnectInsteadOfStartingAnother) {
  connect.delay = 40ms;
  tfoConn c(rt.executor(), connect.fn());
  auto w1 = spawn(write(&c, "first"));
  // Without this wait either write could be the one that dials. Once the count is 1 the phase is
  // already Connecting, so "second" has to wait.
  ASSERT_TRUE(testing::eventually([&] { return connect.calls.load() == 1; }));
  auto w2 = spawn(write(&c, "second"));
  auto r1 = w1.get();
  auto r2 = w2.get();
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_TRUE(r2) << r2.error().message();
  // Both writes report their full length: 5 for "first", which went out with the dial, and 6 for
  // "second", which went through the connection.
  EXPECT_EQ(*r1, 5u);
  EXPECT_EQ(*r2, 6u);
  EXPECT_EQ(connect.calls.load(), 1);
  std::lock_guard lk(connect.mu);
  EXPECT_EQ(connect.first, "first") << "the first bytes ride on the connect";
  std::lock_guard lk2(connect.conn->mu);
  EXPECT_EQ(connect.conn->written, "second") << "the second write follows on the connection";
}

// Callers ask the chain, not the type: a layer above the connection must not hide that the first
// write has to come before any read.
TEST_F(TfoTest, ChainSearchSeesTheHandshakeUntilConnected) {
  NetConnPtr outer = common::net::NewRefConn(std::make_unique<tfoConn>(rt.executor(), connect.fn()), nullptr);
  // outer owns the connection; c is a borrowed pointer to the layer below it, valid while outer
  // lives.
  auto* c = static_cast<tfoConn*>(outer->Upstream());
  EXPECT_TRUE(common::net::NeedHandshake(*c));
  EXPECT_TRUE(common::net::NeedHandshake(*outer));
  ASSERT_TRUE(spawn(write(c, "hello")).get());
  EXPECT_FALSE(common::net::NeedHandshake(*c));
  EXPECT_FALSE(common::net::NeedHandshake(*outer));
}

TEST_F(TfoTest, EveryWaitingReaderLearnsTheConnection) {
  connect.delay = 10ms;
  tfoConn c(rt.executor(), connect.fn());
  EXPECT_TRUE(c.NeedHandshake());
  EXPECT_TRUE(c.NeedAdditionalReadDeadline());
  EXPECT_FALSE(c.ReaderReplaceable());
  auto r1 = spawn(read(&c));
  auto r2 = spawn(read(&c));
  // Gives both readers time to start waiting before the write begins the connect.
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(spawn(write(&c, "x")).get());
  auto a = r1.get();
  auto b = r2.get();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, 1u);
  EXPECT_EQ(*b, 1u);
  EXPECT_FALSE(c.NeedHandshake());
  EXPECT_TRUE(c.ReaderReplaceable());
  EXPECT_TRUE(c.WriterReplaceable());
  EXPECT_NE(c.Upstream(), nullptr);
  EXPECT_EQ(c.RemoteAddr().String(), "192.0.2.1:443");
}

// One failed dial has to give the same error to the write that made it, to two readers and to a
// later write. The limit is 2s, so finishing within 1s shows that the failure woke the readers and
// not the end of the context.
TEST_F(TfoTest, FailedConnectReachesWaitingReadersAndLaterWrites) {
  connect.delay = 10ms;
  connect.error = "connection refused";
  tfoConn c(rt.executor(), connect.fn(), 2s);
  auto start = Clock::now();
  auto r1 = spawn(read(&c));
  auto r2 = spawn(read(&c));
  auto w = spawn(write(&c, "x")).get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "connection refused");
  auto a = r1.get();
  auto b = r2.get();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().message(), "connection refused");
  EXPECT_EQ(b.error().message(), "connection refused");
  EXPECT_LT(Clock::now() - start, 1s) << "readers are not left waiting for the time limit";
  auto again = spawn(write(&c, "y")).get();
  ASSERT_FALSE(again);
  EXPECT_EQ(connect.calls.load(), 1) << "a failed connect is final";
}

// Nothing is written within the 50ms limit, so the reader wakes when the context ends and finds
// the phase still Idle. The late write does reach the dial function, but with an ended context,
// and returns that context's timeout.
TEST_F(TfoTest, LateFirstWriteTimesOutAndWaitingReaderGetsUnexpectedEOF) {
  auto start = Clock::now();  // the connection's limit counts from its construction
  tfoConn c(rt.executor(), connect.fn(), 50ms);
  auto r = spawn(read(&c)).get();
  auto waited = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::UnexpectedEOF()));
  EXPECT_EQ(r.error().message(), "unexpected EOF");
  // 45ms leaves 5ms of slack below the 50ms limit for timer differences.
  EXPECT_GE(waited, 45ms);
  std::this_thread::sleep_for(20ms);
  auto w = spawn(write(&c, "late")).get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Timeout()) << w.error().message();
}

// Before a connect the address is the zero one and setting a deadline succeeds. A read that is
// already waiting when Close comes ends with unexpected EOF, while calls begun afterwards fail at
// entry with the closed pipe error. The dial count stays 0, since Write looks at closed before it
// dials.
TEST_F(TfoTest, CloseEndsEverything) {
  tfoConn c(rt.executor(), connect.fn());
  EXPECT_EQ(c.LocalAddr(), Addr::Tcp(AddrPort()));
  EXPECT_TRUE(c.SetDeadline(Clock::now()));
  std::promise<void> started;
  auto waiting = spawn(read(&c, &started));
  started.get_future().wait();
  std::this_thread::sleep_for(10ms);  // the read goes on to wait for the connect
  ASSERT_TRUE(c.Close());
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected EOF");
  auto w = spawn(write(&c, "x")).get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(errors::ClosedPipe()));
  EXPECT_EQ(w.error().message(), "io: read/write on closed pipe");
  auto rd = spawn(read(&c)).get();
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().message(), "io: read/write on closed pipe");
  EXPECT_EQ(connect.calls.load(), 0);
}

// Close finds no connection to close here, because the dial is still running. The write must
// therefore notice the closed flag when the dial succeeds, close the new connection itself and
// report a closed pipe.
TEST_F(TfoTest, ConnectionMadeAfterCloseIsClosedNotKept) {
  connect.delay = 40ms;
  std::promise<void> dialing;
  tfoConn c(rt.executor(), [&](const Context&, std::span<const std::byte> b) -> Task<Result<NetConnPtr>> {
    dialing.set_value();
    // Ignores the context, as a connect already past its handshake would.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 40ms);
    (void)co_await t.async_wait(use_result);
    (void)b;
    co_return std::make_unique<FakeConn>(ex, connect.conn);
  });
  auto w = spawn(write(&c, "x"));
  // Close must come after the dial has begun; otherwise the write would fail before dialing and
  // the test would prove nothing about the late connection.
  ASSERT_EQ(dialing.get_future().wait_for(5s), std::future_status::ready);  // the connect is under way
  ASSERT_TRUE(c.Close());
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::ClosedPipe()));
  EXPECT_TRUE(connect.conn->closed);
}

TEST_F(TfoTest, RealFastOpenDialOnLoopback) {
  // Port 0 lets the system choose a free port, which the next line reads back.
  asio::ip::tcp::acceptor acc(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  auto c = dialTFO(rt.executor(), common::sockopt::SocketDialer{}, "tcp", addr);
  std::string msg = "ping";
  auto w = RunSync(rt.executor(), c->Write(bytes(msg)));
  ASSERT_TRUE(w) << w.error().message();
  // Accepting after the write is enough, as the listening socket queues the incoming connection.
  auto peer = acc.accept();
  std::array<char, 4> got{};
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(std::string(got.data(), 4), "ping");
  asio::write(peer, asio::buffer(std::string("pong")));
  std::array<std::byte, 4> back{};
  auto r = RunSync(rt.executor(), c->Read(back));
  ASSERT_TRUE(r);
  // A read may return fewer than 4 bytes, so the result is compared with a prefix of the same
  // length: 2 bytes would have to be "po".
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data()), *r), std::string("pong").substr(0, *r));
}

}  // namespace
}  // namespace lunvo::component::dialer
