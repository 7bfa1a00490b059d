/*
 * Runs the DNS over TLS client against a real unbound server on loopback and infers what its pool
 * did from two numbers, the dials made so far and the connections now idle. Each test that needs
 * an answer starts its own server, builds a client through the fixture and asks blocking
 * questions, so one question has ended before the next begins. The overlapping and the stalled
 * handshake cases are the exceptions: one spawns its questions together, the other points the
 * client at a bare listening socket.
 */
#include "dns/dot.h"

#include <gtest/gtest.h>

#include "dns/fake_client_test.h"
#include "dns/peers_test.h"
#include "dns/util.h"
#include "testing/peers.h"

namespace lunvo::dns {
namespace {

using namespace lunvo::dns::testing;
using namespace std::chrono_literals;

// Whether the server has closed every connection to port (the client's end waits in
// CLOSE_WAIT) and none to it is still open: the idle connection was dropped and the client has
// not noticed yet.
bool peerClosedEveryConnectionTo(uint16_t port) {
  // The numbers Linux gives these TCP states.
  constexpr int kEstablished = 1, kCloseWait = 8;
  return lunvo::testing::TcpSocketsTo(port, kCloseWait) > 0 && lunvo::testing::TcpSocketsTo(port, kEstablished) == 0;
}

class DoTTest : public ::testing::Test {
protected:
  // A fixture member, so it outlives the clients that test bodies hold as locals.
  Runtime rt{4};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  // Verification is off by default because unbound's certificate is issued by a test root; passing
  // params replaces the whole default map.
  std::shared_ptr<DnsOverTLS> client(const std::string& addr, Params p = {{"skip-cert-verify", "true"}}) {
    auto c = NewDoTClient(addr, nullptr, p, nullptr, "");
    EXPECT_TRUE(c);
    return *c;
  }
  // Folds a failed exchange into the returned error, so callers check one result.
  Result<std::vector<IpAddr>> ask(DnsOverTLS& c, const char* name, Context ctx = {}) {
    auto r = run(c.ExchangeContext(ctx, Query(name, type::A)));
    if (!r) return std::unexpected(r.error());
    return MsgToIP(**r);
  }
};

TEST_F(DoTTest, ReusesPooledConnection) {
  auto u = StartUnbound();
  ASSERT_NE(u.tls_port, 0) << "unbound did not start";
  auto c = client(u.TlsAddr());
  EXPECT_EQ(c->Address(), "tls://" + u.TlsAddr());
  // The first question dials and leaves its connection idle; the next two take it from the pool,
  // hence one dial and one pooled connection.
  for (int i = 0; i < 3; ++i) {
    auto ips = ask(*c, "a.example");
    ASSERT_TRUE(ips) << ips.error().message();
    EXPECT_EQ(*ips, (std::vector<IpAddr>{*IpAddr::Parse("1.2.3.4")}));
  }
  EXPECT_EQ(c->DialsForTest(), 1);
  EXPECT_EQ(c->PoolSizeForTest(), 1u);
  // The dial count is cumulative, so the question after the reset raises it from 1 to 2.
  c->ResetConnection();
  EXPECT_EQ(c->PoolSizeForTest(), 0u);
  ASSERT_TRUE(ask(*c, "b.example"));
  EXPECT_EQ(c->DialsForTest(), 2);
}

TEST_F(DoTTest, CertificateIsVerifiedUnlessSkipped) {
  auto u = StartUnbound();
  ASSERT_NE(u.tls_port, 0);
  auto strict = client(u.TlsAddr(), {});
  auto r = ask(*strict, "a.example");
  ASSERT_FALSE(r) << "a certificate from an unknown root was accepted";
  EXPECT_EQ(strict->PoolSizeForTest(), 0u);
  auto lax = client(u.TlsAddr(), {{"skip-cert-verify", "TRUE"}});
  EXPECT_FALSE(ask(*lax, "a.example")) << "only the exact text true skips verification";
}

TEST_F(DoTTest, ServerClosedIdleConnectionIsRetriedSilently) {
  auto u = StartUnbound(1500);
  ASSERT_NE(u.tls_port, 0);
  auto c = client(u.TlsAddr());
  auto first = ask(*c, "a.example");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(c->PoolSizeForTest(), 1u);
  // unbound drops the idle connection after its 1.5 s timeout.
  ASSERT_TRUE(Eventually([&] { return peerClosedEveryConnectionTo(u.tls_port); }, 10s));
  // The pooled connection is already dead here, so an answer with a second dial shows that the
  // client replaced it without reporting an error.
  auto again = ask(*c, "b.example");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (std::vector<IpAddr>{*IpAddr::Parse("5.6.7.8")}));
  EXPECT_EQ(c->DialsForTest(), 2);
  EXPECT_EQ(c->PoolSizeForTest(), 1u) << "the dead connection left the pool";
}

TEST_F(DoTTest, AtMostEightIdleConnections) {
  auto u = StartUnbound();
  ASSERT_NE(u.tls_port, 0);
  auto c = client(u.TlsAddr());
  // Neither lambda captures: coroutine parameters are copied into the frame, while captures would
  // die with the inner temporary lambda.
  auto many = [](std::shared_ptr<DnsOverTLS> c) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    // Room for 16 results exceeds the 12 senders, so no try_send fails for lack of space and
    // leaves the receiving loop waiting.
    auto done = std::make_shared<Channel<bool>>(ex, 16);
    for (int i = 0; i < 12; ++i) {
      asio::co_spawn(ex, [](std::shared_ptr<DnsOverTLS> c, std::shared_ptr<Channel<bool>> done) -> Task<void> {
        auto r = co_await c->ExchangeContext(Context{}, Query("a.example", type::A));
        done->try_send(error_code{}, bool(r));
      }(c, done), logOnError);
    }
    int ok = 0;
    for (int i = 0; i < 12; ++i) {
      auto [ec, good] = co_await done->async_receive(use_result);
      ok += !ec && good;
    }
    co_return ok;
  };
  EXPECT_EQ(run(many(c)), 12);
  // With eight dials or fewer, a pool of 8 would not show that surplus connections are dropped.
  ASSERT_GT(c->DialsForTest(), 8) << "the twelve questions did not overlap";
  EXPECT_EQ(c->PoolSizeForTest(), 8u);
}

TEST_F(DoTTest, DisableReuseDialsEveryTime) {
  auto u = StartUnbound();
  ASSERT_NE(u.tls_port, 0);
  auto c = client(u.TlsAddr(), {{"skip-cert-verify", "true"}, {"disable-reuse", "true"}});
  ASSERT_TRUE(ask(*c, "a.example"));
  ASSERT_TRUE(ask(*c, "a.example"));
  EXPECT_EQ(c->DialsForTest(), 2);
  EXPECT_EQ(c->PoolSizeForTest(), 0u);
}

TEST_F(DoTTest, ContextEndsDuringSlowHandshake) {
  // A server that accepts and never speaks TLS.
  asio::ip::tcp::acceptor acc(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  // Nothing calls accept; the kernel completes the TCP connection from the listen backlog, so the
  // client stalls in the handshake.
  auto c = client("127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
  auto [ctx, cancel] = Context::WithTimeout(Context{}, 150ms);
  auto r = ask(*c, "a.example", ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::ContextDeadline())) << r.error().message();
  EXPECT_EQ(c->PoolSizeForTest(), 0u);
}

}  // namespace
}  // namespace lunvo::dns
