/*
 * Runs H2Conn against real HTTP/2 server sessions over local socket pairs. The handlers record
 * each request head, answer 200 and echo the body, so a test can check both the headers sent and
 * the bytes returned. The cases cover the request's form, two tasks racing to make it, a first
 * read that is cancelled, and the random choice of host. A head is recorded before the answer goes
 * out, and a client Write waits for that answer, so the record is complete once Write has
 * returned.
 */
#include "transport/h2/h2_conn.h"

#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"

namespace lunvo::transport::h2 {
namespace {

using namespace common::base::testing;
namespace h2 = component::h2;

// Handlers run on the runtime's threads while the test reads the list, hence the mutex.
struct Seen {
  std::mutex mu;
  std::vector<h2::Headers> requests;
};

// Answers with 200 and echoes the request body until it ends.
Task<void> answerAndEcho(h2::StreamPtr s) {
  if (!s->Respond({{":status", "200"}})) co_return;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    // The end of the request body also arrives here as a failed read, and the response body is
    // then ended in turn.
    if (!n) break;
    if (!co_await s->Write(std::span(buf).first(*n))) co_return;
  }
  s->CloseWrite();
}

// Answers every request with 200 and echoes its body.
Task<void> echo(std::shared_ptr<Seen> seen, h2::StreamPtr s) {
  auto head = co_await s->Head();
  if (!head) co_return;
  {
    std::lock_guard lk(seen->mu);
    seen->requests.push_back(*head);
  }
  co_await answerAndEcho(std::move(s));
}

// Keeps the server sessions alive for the whole test, since dial returns only the client side, and
// closes them in TearDown.
class H2ConnTest : public testing::Test {
protected:
  Runtime rt{4};
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::vector<std::shared_ptr<h2::Session>> servers;
  NetConnPtr dial(H2Config cfg) {
    auto [c, s] = tcpPair(rt.io());
    // The handler captures this local copy of the pointer rather than the fixture itself.
    auto seen_ = seen;
    servers.push_back(h2::Session::Server(std::move(s), [seen_](h2::StreamPtr st) { return echo(seen_, st); }));
    auto conn = RunSync(rt.executor(), StreamH2Conn(Context::Background(), std::move(c), cfg));
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }
  void TearDown() override {
    for (auto& s : servers) s->Close();
  }
};

TEST_F(H2ConnTest, RequestHeadAndEcho) {
  auto conn = dial({{"a.example"}, "/tunnel"});
  ASSERT_TRUE(RunSync(rt.executor(), conn->Write(bytes("hello h2"))));
  std::array<std::byte, 8> b{};
  ASSERT_TRUE(RunSync(rt.executor(), common::net::ReadFull(*conn, b)));
  EXPECT_EQ(text(b), "hello h2");
  std::lock_guard lk(seen->mu);
  ASSERT_EQ(seen->requests.size(), 1u);
  const auto& h = seen->requests[0];
  EXPECT_EQ(h2::HeaderValue(h, ":method"), "PUT");
  EXPECT_EQ(h2::HeaderValue(h, ":path"), "/tunnel");
  EXPECT_EQ(h2::HeaderValue(h, ":authority"), "a.example");
  EXPECT_EQ(h2::HeaderValue(h, "accept-encoding"), "identity");
}

// Reader and writer start on separate threads, so either may be the one to make the request.
// Twenty rounds give the race several chances to go both ways.
TEST_F(H2ConnTest, FirstReadAndFirstWriteFromTwoTasksMakeOneRequest) {
  for (int round = 0; round < 20; ++round) {
    auto conn = dial({{"h"}, "/p"});
    auto reader = std::async(std::launch::async, [&] {
      std::array<std::byte, 2> b{};
      return RunSync(rt.executor(), common::net::ReadFull(*conn, b));
    });
    auto writer = std::async(std::launch::async, [&] { return RunSync(rt.executor(), conn->Write(bytes("ok"))); });
    // The reader can finish only after the writer's bytes have been echoed.
    ASSERT_TRUE(writer.get());
    ASSERT_TRUE(reader.get());
  }
  std::lock_guard lk(seen->mu);
  // The record spans all rounds: 20 connections with one request each. A second request on one of
  // them would raise the count.
  EXPECT_EQ(seen->requests.size(), 20u) << "one request per connection";
}

// Answers after the gate opens, then echoes; tells when it has ended.
Task<void> lateEcho(std::shared_ptr<Signal> gate, std::shared_ptr<std::promise<void>> ended, h2::StreamPtr s) {
  // The destructor fulfils the promise on each way out of the coroutine, the early return
  // included, so the test can wait for the handler's end.
  struct Ended {
    std::shared_ptr<std::promise<void>> p;
    ~Ended() { p->set_value(); }
  } guard{std::move(ended)};
  if (!co_await s->Head()) co_return;
  (void)co_await gate->async_receive(use_result);
  co_await answerAndEcho(std::move(s));
}

Task<Result<size_t>> quietRead(NetConn& c, std::span<std::byte> b) {
  co_await QuietCancellation();
  co_return co_await c.Read(b);
}

// A first read that loses a race while the answer is still to come leaves the stream usable.
TEST_F(H2ConnTest, FirstReadThatLosesARaceLeavesTheStreamUsable) {
  // Room for one message lets the test open the gate even if the handler is not waiting on it yet.
  auto gate = std::make_shared<Signal>(rt.executor(), 1);
  auto ended = std::make_shared<std::promise<void>>();
  auto handlerEnded = ended->get_future();
  auto [c, s] = tcpPair(rt.io());
  servers.push_back(
      h2::Session::Server(std::move(s), [gate, ended](h2::StreamPtr st) { return lateEcho(gate, ended, st); }));
  auto conn = RunSync(rt.executor(), StreamH2Conn(Context::Background(), std::move(c), {{"h"}, "/p"}));
  ASSERT_TRUE(conn);
  auto raced = [](NetConn& c) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    std::array<std::byte, 4> b{};
    auto r = co_await OnStrand(quietRead(c, b) || Sleep(std::chrono::milliseconds(20)));
    // Index 1 is the second operand, the sleep; the read has then been cancelled.
    co_return r.index() == 1;
  };
  EXPECT_TRUE(RunSync(rt.executor(), raced(**conn))) << "the answer is held back, so the timer wins";
  ASSERT_TRUE(gate->try_send(error_code{}));
  // The request begun by the cancelled read is still pending. This write joins it and gets its
  // stream once the gate is open.
  ASSERT_TRUE(RunSync(rt.executor(), (*conn)->Write(bytes("ok"))));
  std::array<std::byte, 2> b{};
  auto r = RunSync(rt.executor(), common::net::ReadFull(**conn, b));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text(b), "ok");
  ASSERT_TRUE((*conn)->Close());
  // Closing the client must also let the server's handler finish, not leave it waiting for more
  // body.
  EXPECT_EQ(handlerEnded.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// With two hosts and 40 connections, the chance that one is never picked is about 2 in 2^40, so
// the test practically cannot fail by bad luck.
TEST_F(H2ConnTest, HostsArePickedAtRandomAndMatchTheAuthority) {
  std::set<std::string> hosts;
  for (int i = 0; i < 40; ++i) {
    auto conn = dial({{"a", "b"}, "/"});
    ASSERT_TRUE(RunSync(rt.executor(), conn->Write(bytes("x"))));
  }
  std::lock_guard lk(seen->mu);
  for (const auto& h : seen->requests) hosts.insert(h2::HeaderValue(h, ":authority"));
  EXPECT_EQ(hosts, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace lunvo::transport::h2
