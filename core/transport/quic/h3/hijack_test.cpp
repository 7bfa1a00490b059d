// Streams of another protocol on an HTTP/3 connection: the server's hijacker takes the streams
// whose first integer it claims, HTTP/3 serves the rest, and a client opens its own streams
// beside the session's requests.
#include <gtest/gtest.h>

#include <mutex>

#include "common/base/testing/testing.h"
#include "transport/quic/h3/h3_testing_test.h"
#include "transport/quic/h3/session.h"

namespace lunvo::transport::quic::h3 {
namespace {

using namespace testing;
using quic::quictest::RunBounded;
using quic::quictest::Sha256;

constexpr uint64_t kRawType = 0x401;

// What the server's hijacker was given.
struct Claimed {
  std::mutex mu;
  std::vector<uint64_t> types;  // guarded by mu
  std::vector<uint64_t> Types() {
    std::lock_guard lk(mu);
    return types;
  }
};

// A claimed stream is echoed: every byte after its first integer, then the end.
Task<void> echoRaw(std::unique_ptr<quic::Stream> s) {
  co_await QuietCancellation();
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    auto w = co_await s->Write(std::span(buf).first(*n));
    if (!w) co_return;
  }
  (void)s->CloseWrite();
}

SessionOptions hijacking(std::shared_ptr<Claimed> seen) {
  SessionOptions o;
  o.Hijacker.Claims = [](uint64_t type) { return type == kRawType; };
  o.Hijacker.Take = [seen](uint64_t type, std::unique_ptr<quic::Stream> s) {
    {
      std::lock_guard lk(seen->mu);
      seen->types.push_back(type);
    }
    auto ex = s->GetExecutor();
    asio::co_spawn(ex, echoRaw(std::move(s)), logOnError);
  };
  return o;
}

std::vector<std::byte> bytesOf(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

Task<void> writeThenEnd(quic::Stream* s, std::vector<std::byte> prefix, std::vector<std::byte> body,
                        std::shared_ptr<Channel<bool>> done) {
  co_await QuietCancellation();
  bool ok = bool(co_await s->Write(prefix));
  for (size_t at = 0; ok && at < body.size(); at += 16 * 1024) {
    ok = bool(co_await s->Write(std::span(body).subspan(at, std::min<size_t>(16 * 1024, body.size() - at))));
  }
  if (ok) ok = bool(s->CloseWrite());
  done->try_send(error_code{}, ok);
}

// A raw stream of the application: prefix (the claimed integer in some form) and body go up while
// the echo comes back; gives the echo.
Task<Result<std::vector<std::byte>>> rawExchange(quic::Connection& c, std::vector<std::byte> prefix,
                                                 std::vector<std::byte> body) {
  co_await QuietCancellation();
  auto s = co_await c.OpenStream();
  if (!s) co_return Fail(s.error());
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Channel<bool>>(ex, 1);
  asio::co_spawn(ex, writeThenEnd(s->get(), std::move(prefix), std::move(body), done), logOnError);
  auto all = co_await quic::quictest::ReadAll(**s);
  auto [ec, wrote] = co_await done->async_receive(use_result);
  if (!all) co_return Fail(all.error());
  if (ec || !wrote) co_return Fail("writing the raw stream failed");
  auto* b = reinterpret_cast<const std::byte*>(all->data());
  co_return std::vector<std::byte>(b, b + all->size());
}

Task<Result<std::string>> postSha(SessionPtr s, uint16_t port, std::vector<std::byte> body) {
  Headers h = {{":method", "POST"}, {":scheme", "https"}, {":authority", "localhost:" + std::to_string(port)},
               {":path", "/sha"}};
  auto st = co_await s->Open(std::move(h), true);
  if (!st) co_return Fail(st.error());
  auto w = co_await (*st)->Write(body);
  if (!w) co_return Fail(w.error());
  (*st)->CloseWrite();
  auto head = co_await (*st)->Head();
  if (!head) co_return Fail(head.error());
  if (HeaderValue(*head, ":status") != "200") co_return Fail("status " + HeaderValue(*head, ":status"));
  auto got = co_await ReadBody(**st);
  if (!got) co_return Fail(got.error());
  co_return std::string(reinterpret_cast<const char*>(got->data()), got->size());
}

// The claimed integer in each of its lengths: the hijacker reads exactly its bytes, so the body
// that follows arrives whole whatever the form.
TEST(H3HijackTest, ClaimedStreamsAndRequestsShareOneConnection) {
  struct Case {
    const char* name;
    std::vector<std::byte> prefix;
  };
  const std::vector<Case> cases = {
      {"shortest form", bytesOf({0x44, 0x01})},
      {"four bytes", bytesOf({0x80, 0x00, 0x04, 0x01})},
      {"eight bytes", bytesOf({0xc0, 0, 0, 0, 0, 0, 0x04, 0x01})},
  };
  auto seen = std::make_shared<Claimed>();
  TestServer srv({}, {}, hijacking(seen));
  ASSERT_TRUE(srv.server);
  const auto big = quic::quictest::RandomBytes(size_t{1} << 20);
  auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
    auto s = co_await DialSession(srv);
    if (!s) co_return Fail(s.error());
    auto& conn = *(*s)->Connection();
    // A raw stream opened before the session's first request.
    auto first = co_await rawExchange(conn, cases[0].prefix, big);
    if (!first) co_return Fail(first.error());
    EXPECT_EQ(Sha256(*first), Sha256(big));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto body = quic::quictest::RandomBytes(1000);
      auto echoed = co_await rawExchange(conn, c.prefix, body);
      if (!echoed) co_return Fail(echoed.error());
      EXPECT_EQ(*echoed, body);
      // A request between the raw streams: HTTP/3 got every byte of its stream.
      auto digest = co_await postSha(*s, srv.addr.Port(), big);
      if (!digest) co_return Fail(digest.error());
      EXPECT_EQ(*digest, Sha256(big));
    }
    co_return (*s)->Alive();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(seen->Types(), (std::vector<uint64_t>{kRawType, kRawType, kRawType, kRawType}));
  EXPECT_EQ(srv.stats->requests.load(), 3) << "a claimed stream reached the request handler";
}

// The claimed integer's shortest form (built outside coroutines: GCC mishandles an initializer
// list inside one).
std::vector<std::byte> rawPrefix() { return bytesOf({0x44, 0x01}); }

Task<void> rawCheck(quic::ConnectionPtr conn, std::vector<std::byte> body, std::shared_ptr<Channel<bool>> done) {
  auto e = co_await rawExchange(*conn, rawPrefix(), body);
  done->try_send(error_code{}, e && Sha256(*e) == Sha256(body));
}

Task<void> shaCheck(SessionPtr s, uint16_t port, std::vector<std::byte> body, std::shared_ptr<Channel<bool>> done) {
  auto d = co_await postSha(std::move(s), port, body);
  done->try_send(error_code{}, d && *d == Sha256(body));
}

TEST(H3HijackTest, RawStreamsAndRequestsAtOnce) {
  auto seen = std::make_shared<Claimed>();
  TestServer srv({}, {}, hijacking(seen));
  ASSERT_TRUE(srv.server);
  const auto big = quic::quictest::RandomBytes(size_t{1} << 20);
  auto r = RunBounded(30s, [&]() -> Task<Result<int>> {
    auto s = co_await DialSession(srv);
    if (!s) co_return Fail(s.error());
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Channel<bool>>(ex, 8);
    auto conn = (*s)->Connection();
    const uint16_t port = srv.addr.Port();
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(ex, rawCheck(conn, big, done), logOnError);
      asio::co_spawn(ex, shaCheck(*s, port, big, done), logOnError);
    }
    int ok = 0;
    for (int i = 0; i < 8; ++i) {
      auto [ec, good] = co_await done->async_receive(use_result);
      ok += !ec && good;
    }
    co_return ok;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 8);
  EXPECT_EQ(seen->Types().size(), 4u);
  EXPECT_EQ(srv.server->SessionsMadeForTest(), 1u);
}

// A peer's stream that fails before its first byte is that stream's failure alone, with or
// without a hijacker. The server takes one stream at a time, so the request after the reset can
// only open once the server has ended the reset stream.
TEST(H3HijackTest, StreamResetBeforeItsFirstByteLeavesTheSessionUp) {
  for (bool withHijacker : {false, true}) {
    SCOPED_TRACE(withHijacker ? "hijacker" : "no hijacker");
    auto seen = std::make_shared<Claimed>();
    quic::Config one;
    one.MaxIncomingStreams = 1;
    TestServer srv({}, one, withHijacker ? hijacking(seen) : SessionOptions{});
    ASSERT_TRUE(srv.server);
    auto r = RunBounded(30s, [&]() -> Task<Result<bool>> {
      auto s = co_await DialSession(srv);
      if (!s) co_return Fail(s.error());
      auto raw = co_await (*s)->Connection()->OpenStream();
      if (!raw) co_return Fail(raw.error());
      (*raw)->CancelWrite(0x10c);  // H3_REQUEST_CANCELLED
      auto digest = co_await postSha(*s, srv.addr.Port(), Pattern(5000));
      if (!digest) co_return Fail(digest.error());
      EXPECT_EQ(*digest, Sha256(Pattern(5000)));
      co_return (*s)->Alive();
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_TRUE(seen->Types().empty());
  }
}

}  // namespace
}  // namespace lunvo::transport::quic::h3
