/*
 * Runs H2Conn against an HTTP/2 server session in the same process. dial joins the two ends and
 * gives each connection its own server, whose echo task records the request head in seen and sends
 * the body back. The tests check that head, that concurrent first calls share one request, and
 * that the host varies.
 */
#include "transport/vmess/h2_conn.h"

#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"

namespace lunvo::transport::vmess {
namespace {

using namespace common::base::testing;
namespace h2 = component::h2;

// The server handlers hold this by shared_ptr, so an echo still running keeps it alive. mu is
// needed because echo tasks write while a test may read.
struct Seen {
  std::mutex mu;
  std::vector<h2::Headers> requests;
};

// Answers every request with 200 and echoes its body.
Task<void> echo(std::shared_ptr<Seen> seen, h2::StreamPtr s) {
  auto head = co_await s->Head();
  if (!head) co_return;
  {
    std::lock_guard lk(seen->mu);
    seen->requests.push_back(*head);
  }
  // The answer must precede reading the body: the client sends no body until it has the response
  // head, so waiting for data first would hang both sides.
  if (!s->Respond({{":status", "200"}})) co_return;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span(buf).first(*n))) co_return;
  }
  s->CloseWrite();
}

class H2ConnTest : public testing::Test {
protected:
  Runtime rt{4};
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::vector<std::shared_ptr<h2::Session>> servers;
  NetConnPtr dial(H2Config cfg) {
    auto [c, s] = tcpPair(rt.io());
    auto seen_ = seen;
    servers.push_back(h2::Session::Server(std::move(s), [seen_](h2::StreamPtr st) { return echo(seen_, st); }));
    auto conn = RunSync(rt.executor(), StreamH2Conn(Context::Background(), std::move(c), cfg));
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }
  // Server sessions are closed while the runtime still exists; rt is declared first and so
  // destroyed last.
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

TEST_F(H2ConnTest, FirstReadAndFirstWriteFromTwoTasksMakeOneRequest) {
  // Which side opens the request depends on timing, so the race is repeated; 20 connections must
  // leave exactly 20 recorded heads.
  for (int round = 0; round < 20; ++round) {
    auto conn = dial({{"h"}, "/p"});
    auto reader = std::async(std::launch::async, [&] {
      std::array<std::byte, 2> b{};
      return RunSync(rt.executor(), common::net::ReadFull(*conn, b));
    });
    auto writer = std::async(std::launch::async, [&] { return RunSync(rt.executor(), conn->Write(bytes("ok"))); });
    ASSERT_TRUE(writer.get());
    ASSERT_TRUE(reader.get());
  }
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->requests.size(), 20u) << "one request per connection";
}

TEST_F(H2ConnTest, HostsArePickedAtRandomAndMatchTheAuthority) {
  std::set<std::string> hosts;
  // With two equally likely hosts, 40 picks all landing on one has a chance of 2 in 2^40.
  for (int i = 0; i < 40; ++i) {
    auto conn = dial({{"a", "b"}, "/"});
    ASSERT_TRUE(RunSync(rt.executor(), conn->Write(bytes("x"))));
  }
  // No wait for the servers is needed: each Write returned after its response head, and echo
  // records the request before it responds.
  std::lock_guard lk(seen->mu);
  for (const auto& h : seen->requests) hosts.insert(h2::HeaderValue(h, ":authority"));
  EXPECT_EQ(hosts, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace lunvo::transport::vmess
