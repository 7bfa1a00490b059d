// The HTTP/1.1 round tripper against a small loopback server that counts the connections it
// accepts and the ones that ended: idle connections are kept for the next requests, and let go
// when the server or the idle time says so.
#include <gtest/gtest.h>

#include <atomic>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "transport/xhttp/transport.h"
#include "transport/xhttp/xhttp_testing.h"

namespace lunvo::transport::xhttp {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

enum class Answer {
  KeepAlive,        // "Content-Length: 2", the connection stays open
  ConnectionClose,  // "Connection: close", then the server closes
  CloseSilently,    // the server closes right after answering, without saying so
};

class CountingServer {
public:
  explicit CountingServer(Answer a) : st_(std::make_shared<State>(a)) {
    port = st_->acc.local_endpoint().port();
    asio::co_spawn(st_->acc.get_executor(), accept(st_), logOnError);
  }
  ~CountingServer() {
    asio::post(st_->acc.get_executor(), [s = st_] {
      error_code ec;
      s->acc.close(ec);
    });
  }
  int Accepted() const { return st_->accepted.load(); }
  int Requests() const { return st_->requests.load(); }
  int Ended() const { return st_->ended.load(); }
  uint16_t port = 0;

private:
  struct State {
    explicit State(Answer a) : answer(a), acc(DefaultRuntime().io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    Answer answer;
    tcp::acceptor acc;
    std::atomic<int> accepted{0}, requests{0}, ended{0};
  };
  static Task<void> accept(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, s] = co_await st->acc.async_accept(NewConnExecutor(st->acc.get_executor()), use_result);
      if (ec) co_return;
      ++st->accepted;
      auto c = std::make_shared<TcpConn>(std::move(s));
      asio::co_spawn(c->GetExecutor(), serve(st, c), logOnError);
    }
  }
  static Task<void> serve(std::shared_ptr<State> st, std::shared_ptr<TcpConn> c) {
    std::string in;
    std::array<std::byte, 4096> b{};
    for (;;) {
      size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        auto n = co_await c->Read(b);
        if (!n) {
          ++st->ended;
          co_return;
        }
        in.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      size_t length = 0;
      if (auto at = in.find("Content-Length: "); at != std::string::npos && at < headEnd) {
        length = std::stoul(in.substr(at + 16));
      }
      while (in.size() < headEnd + 4 + length) {
        auto n = co_await c->Read(b);
        if (!n) {
          ++st->ended;
          co_return;
        }
        in.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      in.erase(0, headEnd + 4 + length);
      ++st->requests;
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
      if (st->answer == Answer::ConnectionClose) reply += "Connection: close\r\n";
      reply += "\r\nok";
      auto w = co_await c->Write(std::as_bytes(std::span(reply)));
      if (!w || st->answer != Answer::KeepAlive) {
        (void)c->Close();
        ++st->ended;
        co_return;
      }
    }
  }

  std::shared_ptr<State> st_;
};

RoundTripperPtr transportTo(uint16_t port, std::chrono::steady_clock::duration idle = kIdleConnTimeout) {
  DialRawFunc dial = [port](Context) { return testing::tcpDial(port); };
  WrapTLSFunc plain = [](Context, NetConnPtr c, bool) -> Task<Result<NetConnPtr>> { co_return std::move(c); };
  return NewHTTP1Transport(std::move(dial), std::move(plain), idle);
}

// One upload request, its answer read to the end (as the packet-up writer reads it).
Task<Result<int>> post(RoundTripperPtr t) {
  Request r;
  r.Method = "POST";
  r.URLHost = "h";
  r.Path = "/p/sid/0";
  r.Body = std::string("payload");
  auto resp = co_await t->RoundTrip(Context::Background(), std::move(r));
  if (!resp) co_return Fail(resp.error());
  auto drained = co_await DrainBody(*resp->Body);
  if (!drained) co_return Fail(drained.error());
  resp->Body->Close();
  co_return resp->StatusCode;
}

struct ReuseCase {
  const char* name;
  Answer answer;
  int wantConnections;  // for five requests one after the other
};

class XhttpH1Reuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(XhttpH1Reuse, FiveRequestsInTurn) {
  const auto& c = GetParam();
  CountingServer srv(c.answer);
  auto t = transportTo(srv.port);
  for (int i = 0; i < 5; ++i) {
    auto r = RunSync(DefaultRuntime().executor(), post(t));
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(*r, 200);
  }
  EXPECT_EQ(srv.Requests(), 5);
  EXPECT_EQ(srv.Accepted(), c.wantConnections);
  t->Close();
  EXPECT_TRUE(common::base::testing::Eventually([&] { return srv.Ended() == c.wantConnections; }, 3s))
      << "closing the transport lets its idle connection go";
}

INSTANTIATE_TEST_SUITE_P(Answers, XhttpH1Reuse,
                         ::testing::Values(ReuseCase{"KeptAlive", Answer::KeepAlive, 1},
                                           ReuseCase{"ConnectionClose", Answer::ConnectionClose, 5},
                                           // each kept connection fails at once: the request goes again
                                           ReuseCase{"ClosedWhileIdle", Answer::CloseSilently, 5}),
                         [](const auto& i) { return std::string(i.param.name); });

// A body given up before its end leaves its connection unusable: it is closed, not kept.
TEST(XhttpH1, UnreadBodyIsNotKept) {
  CountingServer srv(Answer::KeepAlive);
  auto t = transportTo(srv.port);
  auto once = [](RoundTripperPtr tr) -> Task<Result<void>> {
    Request r;
    r.URLHost = "h";
    auto resp = co_await tr->RoundTrip(Context::Background(), std::move(r));
    if (!resp) co_return Fail(resp.error());
    resp->Body->Close();
    co_return Result<void>{};
  };
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), once(t)));
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), once(t)));
  EXPECT_EQ(srv.Accepted(), 2);
}

// An idle connection is closed once its idle time has passed; the next request opens another.
TEST(XhttpH1, IdleConnectionClosesAfterItsTime) {
  CountingServer srv(Answer::KeepAlive);
  auto t = transportTo(srv.port, 100ms);
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), post(t)));
  EXPECT_TRUE(common::base::testing::Eventually([&] { return srv.Ended() == 1; }, 3s));
  ASSERT_TRUE(RunSync(DefaultRuntime().executor(), post(t)));
  EXPECT_EQ(srv.Accepted(), 2);
}

// Requests at once each take a connection; of those that end idle, kMaxIdleConns are kept.
TEST(XhttpH1, KeepsAtMostTheIdleBound) {
  CountingServer srv(Answer::KeepAlive);
  auto t = transportTo(srv.port);
  constexpr int kAtOnce = int(kMaxIdleConns) + 2;
  // Held open together: each response body is read only once every request has its answer.
  auto start = [](RoundTripperPtr tr) -> Task<Result<Response>> {
    Request r;
    r.URLHost = "h";
    co_return co_await tr->RoundTrip(Context::Background(), std::move(r));
  };
  std::vector<Response> open;
  for (int i = 0; i < kAtOnce; ++i) {
    auto resp = RunSync(DefaultRuntime().executor(), start(t));
    ASSERT_TRUE(resp);
    open.push_back(std::move(*resp));
  }
  EXPECT_EQ(srv.Accepted(), kAtOnce);
  for (auto& r : open) ASSERT_TRUE(RunSync(DefaultRuntime().executor(), DrainBody(*r.Body)));
  EXPECT_TRUE(common::base::testing::Eventually([&] { return srv.Ended() == kAtOnce - int(kMaxIdleConns); }, 3s));
  for (int i = 0; i < int(kMaxIdleConns); ++i) ASSERT_TRUE(RunSync(DefaultRuntime().executor(), post(t)));
  EXPECT_EQ(srv.Accepted(), kAtOnce) << "the kept connections carried the next requests";
}

}  // namespace
}  // namespace lunvo::transport::xhttp
