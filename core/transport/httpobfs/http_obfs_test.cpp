/*
 * Checks HttpObfsConn and BuildObfsRequest, with the test playing the server on the other end of a
 * socket pair. The connection tests follow the switch from HTTP to raw bytes in each direction,
 * and what a cancelled read or a broken head leaves behind. The others look at the built request
 * alone: its target, its random picks and its Host line.
 */
#include "transport/httpobfs/http_obfs.h"

#include <set>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"

namespace lunvo::transport::httpobfs {
namespace {

using namespace common::base::testing;

class HttpObfsTest : public testing::Test {
protected:
  Runtime rt{2};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
};

TEST_F(HttpObfsTest, FirstWriteIsOneRequestFirstReadSkipsTheHead) {
  HTTPConfig cfg;
  cfg.Method = "POST";
  cfg.Host = "default.host";
  cfg.Path = {"/a"};
  // The empty payload shows that a write of no bytes still sends a head, with Content-Length 0,
  // and counts as the first write.
  for (std::string payload : {std::string("hello"), std::string()}) {
    SCOPED_TRACE(payload.size());
    auto [c, s] = tcpPair(rt.io());
    HttpObfsConn conn(std::move(c), cfg);
    ASSERT_TRUE(run(conn.Write(bytes(payload))));
    auto bs = common::net::NewBufferedConn(std::move(s));
    auto req = run(ReadRequestHead(*bs));
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->Method, "POST");
    EXPECT_EQ(req->Target, "/a");
    EXPECT_EQ(req->Host, "default.host");
    EXPECT_EQ(HeaderGet(req->Headers, "Content-Length"), std::to_string(payload.size()));
    std::vector<std::byte> body(payload.size());
    ASSERT_TRUE(run(common::net::ReadFull(*bs, body)));
    EXPECT_EQ(text(body), payload);
    // Arrives without a head, directly behind the first body.
    ASSERT_TRUE(run(conn.Write(bytes("raw"))));
    std::array<std::byte, 3> raw{};
    ASSERT_TRUE(run(common::net::ReadFull(*bs, raw)));
    EXPECT_EQ(text(raw), "raw") << "later writes are the bare stream";
    // The head and the first stream bytes in one segment.
    ASSERT_TRUE(run(bs->Write(bytes("HTTP/1.1 404 Not Found\r\nX: y\r\n\r\nSTREAM"))));
    // Larger than the six stream bytes, so head bytes handed out by mistake would show up in the
    // result.
    std::array<std::byte, 16> got{};
    auto n = run(conn.Read(got));
    ASSERT_TRUE(n);
    EXPECT_EQ(text(std::span(got).first(*n)), "STREAM") << "a non-2xx status is no error";
  }
}

// The space becomes %20, the query stays and "#frag" is dropped. With no method set, GET is used.
TEST_F(HttpObfsTest, PathGoesEscapedAndWithoutFragment) {
  HTTPConfig cfg;
  cfg.Path = {"/a b?q=1#frag"};
  auto req = BuildObfsRequest(cfg, 1);
  EXPECT_EQ(req.Target, "/a%20b?q=1");
  EXPECT_TRUE(req.Encode().starts_with("GET /a%20b?q=1 HTTP/1.1\r\n")) << req.Encode();
}

// The Host list in the headers wins over cfg.Host, so "unused" must not turn up. Over 60 rounds
// the rarest miss, one of three encodings, has a chance below one in a billion.
TEST_F(HttpObfsTest, RandomPicksFollowTheChosenHost) {
  HTTPConfig cfg;
  cfg.Host = "unused";
  cfg.Headers["Host"] = {"a.example", "b.example"};
  // Given in lower case to show that the built request stores the canonical name.
  cfg.Headers["accept-encoding"] = {"gzip", "br", "identity"};
  cfg.Path = {"/x", "/y"};
  std::set<std::string> hosts, encodings, paths;
  for (int i = 0; i < 60; ++i) {
    auto req = BuildObfsRequest(cfg, 1);
    hosts.insert(req.Host);
    encodings.insert(HeaderGet(req.Headers, "Accept-Encoding"));
    paths.insert(req.Target);
    EXPECT_EQ(req.Headers.at("Accept-Encoding").size(), 1u);
    EXPECT_FALSE(req.Headers.contains("Host"));
    const std::string head = req.Encode();
    // The leading CRLF makes the match start at a line's beginning.
    EXPECT_NE(head.find("\r\nHost: " + req.Host + "\r\n"), std::string::npos);
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(encodings, (std::set<std::string>{"gzip", "br", "identity"}));
  EXPECT_EQ(paths, (std::set<std::string>{"/x", "/y"}));
}

Task<Result<size_t>> quietRead(NetConn& c, std::span<std::byte> b) {
  co_await QuietCancellation();
  co_return co_await c.Read(b);
}

// A first read that loses a race before the server has said anything leaves the connection
// as it was: the next read skips the head and gives the stream.
TEST_F(HttpObfsTest, FirstReadThatLosesARaceBeforeTheAnswerLeavesTheConnectionUsable) {
  auto [c, s] = tcpPair(rt.io());
  // Nothing is written first: reading the response head does not depend on the request having been
  // sent.
  HttpObfsConn conn(std::move(c), HTTPConfig{});
  auto raced = [](NetConn& c) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    std::array<std::byte, 4> b{};
    auto r = co_await OnStrand(quietRead(c, b) || Sleep(std::chrono::milliseconds(20)));
    co_return r.index() == 1;
  };
  // The read is cancelled while it peeks for the first byte. That error is not kept in head_err_,
  // so a later read can try again.
  EXPECT_TRUE(run(raced(conn))) << "the server is silent, so the timer wins";
  ASSERT_TRUE(run(s->Write(bytes("HTTP/1.1 200 OK\r\nX: y\r\n\r\nSTREAM"))));
  std::array<std::byte, 6> got{};
  // These six bytes come from behind the head, which this read has to skip first.
  auto r = run(common::net::ReadFull(conn, got));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(text(got), "STREAM");
}

TEST_F(HttpObfsTest, BrokenResponseHeadFailsEveryRead) {
  auto [c, s] = tcpPair(rt.io());
  HttpObfsConn conn(std::move(c), HTTPConfig{});
  ASSERT_TRUE(run(s->Write(bytes("HTTP/1.1 200 OK\r\nno colon line\r\n\r\n"))));
  std::array<std::byte, 4> b{};
  EXPECT_FALSE(run(conn.Read(b)));
  // The second read fails with the stored error and does not touch the connection. Without it, the
  // read would look for a new head in whatever follows the broken one.
  EXPECT_FALSE(run(conn.Read(b)));
}

}  // namespace
}  // namespace lunvo::transport::httpobfs
