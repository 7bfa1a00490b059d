/*
 * Drives HTTP/3 client sessions against a test server over loopback QUIC, covering bodies,
 * parallel requests, resets, shutdown, cancellation and redialling. The client side runs in
 * coroutines handed to RunBounded with a time limit, and their results are checked once it
 * returns. Inside a coroutine a failed step is returned with Fail and a wrong value is noted with
 * EXPECT, because the plain return in ASSERT does not compile there. A whole request goes through
 * exchange, and oneEcho wraps that for the tests that need several in flight. The server's
 * counters come from the fixture, which is new for each test, so they can be compared with exact
 * numbers.
 */
#include "transport/quic/h3/session.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "transport/quic/h3/h3_testing_test.h"

namespace lunvo::transport::quic::h3 {
namespace {

using namespace testing;
using quic::quictest::RunBounded;
using quic::quictest::Sha256;

// The pseudo-headers come first, as Open requires; an ordinary field would have to be added after
// them.
Headers request(const std::string& method, const std::string& path, uint16_t port) {
  return {{":method", method}, {":scheme", "https"}, {":authority", "localhost:" + std::to_string(port)}, {":path", path}};
}

// One exchange on s: the body sent in one write, the whole answer read.
Task<Result<std::pair<int, std::vector<std::byte>>>> exchange(SessionPtr s, std::string method, std::string path,
                                                              uint16_t port, std::vector<std::byte> body) {
  // Only POST sends body; with another method the argument is ignored and the request ends with
  // its head.
  const bool hasBody = method == "POST";
  auto h = request(method, path, port);
  auto st = co_await s->Open(std::move(h), hasBody);
  if (!st) co_return Fail(st.error());
  if (hasBody) {
    // Write returns once the session holds the bytes, not once the server has read them, so the
    // whole body is queued before the answer is looked at. An empty body still passes through
    // here, and the CloseWrite that follows is what ends it.
    auto w = co_await (*st)->Write(body);
    if (!w) co_return Fail(w.error());
    (*st)->CloseWrite();
  }
  auto head = co_await (*st)->Head();
  if (!head) co_return Fail(head.error());
  auto got = co_await ReadBody(**st);
  if (!got) co_return Fail(got.error());
  // HeaderValue gives "" for a missing name and stoi throws on that, so this line relies on Head
  // having delivered a ":status".
  co_return std::pair{std::stoi(HeaderValue(*head, ":status")), std::move(*got)};
}

class H3Test : public ::testing::Test {
protected:
  TestServer srv;
  uint16_t port() const { return srv.addr.Port(); }
};

TEST_F(H3Test, BodiesOfEverySizeTravelBothWays) {
  ASSERT_TRUE(srv.server);
  // No body bytes at all, a single byte, and 1 << 20 = 1048576 bytes, which takes many packets and
  // so exercises flow control.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    auto data = Pattern(n);
    auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
      auto s = co_await DialSession(srv);
      if (!s) co_return Fail(s.error());
      // Up: the server's digest of what it received.
      auto up = co_await exchange(*s, "POST", "/sha", port(), data);
      if (!up) co_return Fail(up.error());
      EXPECT_EQ(up->first, 200);
      // The answer is the digest as text, compared with the digest of what was sent; a lost,
      // repeated or reordered byte on the way up changes it.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(up->second.data()), up->second.size()), Sha256(data));
      // Down: a body of n bytes.
      auto down = co_await exchange(*s, "GET", "/bytes?n=" + std::to_string(n), port(), {});
      if (!down) co_return Fail(down.error());
      EXPECT_EQ(down->first, 200);
      // The server has to generate the same Pattern(n) for /bytes, as the client compares with its
      // own copy and not with anything it sent.
      EXPECT_EQ(Sha256(down->second), Sha256(data));
      // Both at once: the echo.
      auto echo = co_await exchange(*s, "POST", "/echo", port(), data);
      if (!echo) co_return Fail(echo.error());
      EXPECT_EQ(Sha256(echo->second), Sha256(data));
      co_return true;
    });
    ASSERT_TRUE(r) << r.error().message();
  }
}

// Spawned as a task of its own, so session, port and channel are taken by value or shared pointer
// and live in its frame. Body i is 64 * 1024 + i random bytes (65536 for i = 0, 65551 for i = 15),
// so an answer delivered to the wrong request differs in length as well as content.
Task<void> oneEcho(SessionPtr s, uint16_t port, int i, std::shared_ptr<Channel<bool>> done) {
  auto data = quic::quictest::RandomBytes(64 * 1024 + static_cast<size_t>(i));
  auto r = co_await exchange(s, "POST", "/echo", port, data);
  if (!r) std::fprintf(stderr, "request %d: %s\n", i, r.error().message().c_str());
  // Reports failure as well as success, since the receiver counts one message per task. try_send
  // does not wait for room, so the channel's capacity must be at least the number of tasks; a
  // dropped message would leave the receiver waiting. The test of r comes first because r->first
  // needs a value.
  done->try_send(error_code{}, r && r->first == 200 && r->second == data);
}

TEST_F(H3Test, SixteenConcurrentRequestsShareOneConnection) {
  ASSERT_TRUE(srv.server);
  auto r = RunBounded(30s, [&]() -> Task<Result<int>> {
    auto s = co_await DialSession(srv);
    if (!s) co_return Fail(s.error());
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Channel<bool>>(ex, 16);
    // All sixteen tasks are spawned before the first result is awaited, so none waits for another
    // to finish.
    for (int i = 0; i < 16; ++i) asio::co_spawn(ex, oneEcho(*s, port(), i, done), logOnError);
    int ok = 0;
    for (int i = 0; i < 16; ++i) {
      auto [ec, good] = co_await done->async_receive(use_result);
      ok += !ec && good;
    }
    co_return ok;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 16);
  // One session for sixteen requests shows they were multiplexed and no extra connection was made.
  EXPECT_EQ(srv.server->SessionsMadeForTest(), 1u);
  EXPECT_EQ(srv.stats->requests.load(), 16);
}

TEST_F(H3Test, StreamedUploadIsAnsweredBeforeItEnds) {
  ASSERT_TRUE(srv.server);
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    auto s = co_await DialSession(srv);
    if (!s) co_return Fail(s.error());
    auto hd1 = request("POST", "/echo", port());
    auto st = co_await (*s)->Open(std::move(hd1), true);
    if (!st) co_return Fail(st.error());
    auto& stream = **st;
    // Each piece comes back before the next is written: the answer streams while the upload
    // is still open.
    for (int i = 0; i < 8; ++i) {
      auto piece = quic::quictest::RandomBytes(100'000);
      auto w = co_await stream.Write(piece);
      if (!w) co_return Fail(w.error());
      // The response head is awaited once, after the first 100,000 bytes and long before
      // CloseWrite, so the server has to answer a request whose body is still open.
      if (i == 0) {
        auto head = co_await stream.Head();
        if (!head) co_return Fail(head.error());
        EXPECT_EQ(HeaderValue(*head, ":status"), "200");
      }
      std::vector<std::byte> back;
      std::vector<std::byte> buf(piece.size());
      while (back.size() < piece.size()) {
        // A read may return less than asked, so the span shrinks to what is missing: after 60,000
        // of 100,000 bytes it covers 40,000. Surplus bytes are thus left in the stream, where the
        // next piece or the final check finds them.
        auto n = co_await stream.Read(std::span(buf).first(piece.size() - back.size()));
        if (!n) co_return Fail(n.error());
        back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
      if (back != piece) co_return Fail("echo differs");
    }
    stream.CloseWrite();
    // Every piece was already read back, so after our end of body only the end of the answer may
    // follow, with no bytes before it.
    auto rest = co_await ReadBody(stream);
    if (!rest) co_return Fail(rest.error());
    co_return rest->empty();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST_F(H3Test, ResetStreamFailsThatRequestAlone) {
  ASSERT_TRUE(srv.server);
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    auto s = co_await DialSession(srv);
    if (!s) co_return Fail(s.error());
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Channel<bool>>(ex, 3);
    // These echoes share the connection with the request that is reset, and all three must still
    // come back whole.
    for (int i = 0; i < 3; ++i) asio::co_spawn(ex, oneEcho(*s, port(), i, done), logOnError);
    auto reset = co_await exchange(*s, "GET", "/reset", port(), {});
    EXPECT_FALSE(reset);
    // EXPECT_FALSE lets the test go on, so the error is only read when there is one.
    if (!reset) {
      EXPECT_TRUE(reset.error().Is(quic::ErrStreamReset())) << reset.error().message();
    }
    int ok = 0;
    for (int i = 0; i < 3; ++i) {
      auto [ec, good] = co_await done->async_receive(use_result);
      ok += !ec && good;
    }
    EXPECT_EQ(ok, 3);
    auto after = co_await exchange(*s, "GET", "/bytes?n=10", port(), {});
    if (!after) co_return Fail(after.error());
    co_return (*s)->Alive();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST_F(H3Test, ServerCloseFailsOpenRequestsWithTheConnectionsReason) {
  ASSERT_TRUE(srv.server);
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    auto s = co_await DialSession(srv);
    if (!s) co_return Fail(s.error());
    auto hd2 = request("GET", "/slow", port());
    auto st = co_await (*s)->Open(std::move(hd2), false);
    if (!st) co_return Fail(st.error());
    // Waiting for the head first puts the close in the middle of the body, so it is the body read
    // that has to report it.
    auto head = co_await (*st)->Head();
    if (!head) co_return Fail(head.error());
    srv.server->CloseSessions();
    auto body = co_await ReadBody(**st);
    EXPECT_FALSE(body);
    if (!body) {
      EXPECT_TRUE(body.error().Is(quic::ErrPeerClosed())) << body.error().message();
    }
    auto why = co_await (*s)->Done();
    EXPECT_TRUE(why.Is(quic::ErrPeerClosed())) << why.message();
    // A session that has ended must refuse a new request instead of waiting for stream credit that
    // cannot come.
    auto hd3 = request("GET", "/hold", port());
    auto next = co_await (*s)->Open(std::move(hd3), false);
    EXPECT_FALSE(next);
    co_return !(*s)->Alive();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST_F(H3Test, GoawayLetsTakenRequestsFinishAndRefusesNewOnes) {
  ASSERT_TRUE(srv.server);
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    auto s = co_await DialSession(srv);
    if (!s) co_return Fail(s.error());
    auto hd4 = request("GET", "/hold", port());
    auto held = co_await (*s)->Open(std::move(hd4), false);
    if (!held) co_return Fail(held.error());
    // Open returning does not show that the server has seen the request, and one arriving after
    // GOAWAY would be refused.
    co_await Sleep(100ms);  // the server has taken it
    srv.server->Shutdown();
    // GOAWAY takes time to reach the client; this allows about 100 * 10 ms = 1 s for it.
    for (int i = 0; i < 100 && (*s)->Accepting(); ++i) co_await Sleep(10ms);
    EXPECT_FALSE((*s)->Accepting()) << "GOAWAY did not arrive";
    auto hd5 = request("GET", "/hold", port());
    auto refused = co_await (*s)->Open(std::move(hd5), false);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_TRUE(refused.error().Is(ErrGoaway())) << refused.error().message();
    }
    auto body = co_await ReadBody(**held);
    if (!body) co_return Fail(body.error());
    co_return std::string(reinterpret_cast<const char*>(body->data()), body->size()) == "held";
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST_F(H3Test, CancelledReadMidBodyEndsCleanlyAndTheConnectionGoesOn) {
  ASSERT_TRUE(srv.server);
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    using namespace asio::experimental::awaitable_operators;
    auto s = co_await DialSession(srv);
    if (!s) co_return Fail(s.error());
    {
      auto hd6 = request("GET", "/slow", port());
      auto st = co_await (*s)->Open(std::move(hd6), false);
      if (!st) co_return Fail(st.error());
      std::vector<std::byte> buf(64 * 1024);
      auto first = co_await (*st)->Read(buf);
      if (!first) co_return Fail(first.error());
      size_t got = *first;
      // Drain what is there, then a read that waits is cancelled by the timer.
      for (;;) {
        // Whichever side finishes first cancels the other; index 1 means the timer won and the
        // read was cancelled while waiting. The loop therefore needs /slow to pause for more than
        // 20 ms at some point, as a body that ended first would give EOF_ and fail the test.
        auto raced = co_await ((*st)->Read(buf) || Sleep(20ms));
        if (raced.index() == 1) break;
        auto& n = std::get<0>(raced);
        if (!n) co_return Fail(n.error());
        got += *n;
      }
      EXPECT_GT(got, 0u);
      // The stream is dropped mid-body: it is reset, and the server's writes stop.
    }
    // The server notices only when a later write fails, so its counter is polled for about 200 *
    // 10 ms = 2 s.
    for (int i = 0; i < 200 && srv.stats->writeFailures.load() == 0; ++i) co_await Sleep(10ms);
    EXPECT_EQ(srv.stats->writeFailures.load(), 1) << "the server kept sending";
    auto after = co_await exchange(*s, "GET", "/bytes?n=1000", port(), {});
    if (!after) co_return Fail(after.error());
    EXPECT_EQ(after->second, Pattern(1000));
    // The abandoned request must have left the count of open requests too, not just the finished
    // one.
    co_return (*s)->OpenStreams() == 0;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST_F(H3Test, TransportRedialsAfterTheConnectionDied) {
  ASSERT_TRUE(srv.server);
  TransportOptions o;
  auto* server = &srv;
  // The arguments are ignored: whatever the URL names, the connection goes to the fixture's server
  // from a new socket.
  o.Dial = [server](Context, std::string) -> Task<Result<quic::ConnectionPtr>> {
    return quic::Dial(quic::quictest::NewLoopbackSocket(), server->addr, server->pki.ClientTls({"h3"}), quic::Config{});
  };
  Transport t(std::move(o));
  // With onlyCached set, RoundTrip must fail rather than dial, which lets the test ask whether a
  // connection is cached without creating one.
  auto get = [&](bool onlyCached) {
    http::Request req;
    req.Url = *http::ParseURL(srv.Url("/bytes?n=5"));
    return RunBounded(10s, [&]() -> Task<Result<http::Response>> { co_return co_await t.RoundTrip(Context{}, req, onlyCached); });
  };
  auto none = get(true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoCachedConn()));
  auto first = get(false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->StatusCode, 200);
  EXPECT_EQ(first->Body.size(), 5u);
  ASSERT_TRUE(get(true));
  EXPECT_EQ(t.DialsForTest(), 1);
  srv.server->CloseSessions();
  // Once the client has seen the close, nothing is cached any more.
  EXPECT_TRUE(common::base::testing::Eventually([&] {
    // Polling with onlyCached false would dial a new connection and hide the moment the old one
    // was dropped.
    auto r = get(true);
    return !r && r.error().Is(ErrNoCachedConn());
  }));
  auto again = get(false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(t.DialsForTest(), 2);
  ASSERT_TRUE(t.Close());
  // Dialling is allowed here, so the refusal comes from the closed transport and not from an empty
  // cache.
  auto closed = get(false);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrTransportClosed()));
}

}  // namespace
}  // namespace lunvo::transport::quic::h3
