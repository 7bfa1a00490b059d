// The endpoint's queues when it shuts down: nothing left in them may keep a connection, and
// through it the endpoint and its socket, alive once both loops have ended.

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "transport/quic/conn_impl.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::quic {
namespace {

using namespace std::chrono_literals;
using namespace quictest;

// On the connection's executor: the endpoint shuts down, and a send falls due in the turn after
// the send loop's last one, before the read loop ends the connection (a timer firing there does
// this).
Task<Result<void>> sendDueAsTheLoopsEnd(std::shared_ptr<ConnImpl> c) {
  auto ep = c->ep;
  ep->Shutdown();
  asio::post(ep->Executor(), [c] { c->ScheduleSend(); });
  co_return Result<void>{};
}

Task<Result<void>> dialAndInject(AddrPort server, component::tls::Config tls, std::weak_ptr<Endpoint>* ep,
                                 std::weak_ptr<ConnImpl>* impl) {
  Config cfg;
  auto conn = co_await Dial(NewLoopbackSocket(), server, std::move(tls), cfg);
  if (!conn) co_return Fail(conn.error());
  auto c = (*conn)->Impl();
  *impl = c;
  *ep = c->ep;
  auto injected = co_await OnConnExecutor(c->Executor(), sendDueAsTheLoopsEnd(c));
  if (!injected) co_return Fail(injected.error());
  co_await Sleep(100ms);
  co_return Result<void>{};
}

TEST(QuicEndpoint, ASendDueAsTheLoopsEndLeavesNothingBehind) {
  Pki pki;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), {});
  std::weak_ptr<Endpoint> ep;
  std::weak_ptr<ConnImpl> impl;
  auto r = RunBounded(20s, [&] { return dialAndInject(server->addr, pki.ClientTls({"h3"}), &ep, &impl); });
  ASSERT_TRUE(r) << r.error().message();
  (void)common::base::testing::Eventually([&] { return ep.expired() && impl.expired(); }, 2s);
  EXPECT_TRUE(impl.expired()) << "the connection outlived its endpoint's loops";
  EXPECT_TRUE(ep.expired()) << "the endpoint (and its socket) outlived its loops";
}

}  // namespace
}  // namespace lunvo::transport::quic
