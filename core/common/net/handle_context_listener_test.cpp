#include "common/net/handle_context_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "common/base/testing/testing.h"

namespace lunvo::common::net {
namespace {

using namespace std::chrono_literals;
using namespace base::testing;
using tcp = asio::ip::tcp;

// A loopback TCP listener; its acceptor lives on a strand so Close may come from any thread,
// and in shared state so a close still queued may outlive the listener object.
class TcpTestListener final : public NetListener {
public:
  explicit TcpTestListener(asio::io_context& io) : s_(std::make_shared<S>(io)) {}
  ~TcpTestListener() override { (void)Close(); }
  Task<Result<NetConnPtr>> Accept() override {
    auto [ex, r] = co_await asio::co_spawn(s_->strand, acceptOn(s_), use_result);
    co_return std::move(r);
  }
  Result<void> Close() override {
    s_->closed = true;
    asio::dispatch(s_->strand, [s = s_] {
      error_code ec;
      s->acc.close(ec);
    });
    return {};
  }
  Addr ListenAddr() const override { return Addr::Tcp(AddrPort::FromAsio(s_->ep)); }
  asio::any_io_executor GetExecutor() const override { return s_->strand; }
  tcp::endpoint Endpoint() const { return s_->ep; }

private:
  struct S {
    explicit S(asio::io_context& io)
        : strand(asio::make_strand(io.get_executor())),
          acc(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          ep(acc.local_endpoint()) {}
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acc;
    tcp::endpoint ep;
    std::atomic<bool> closed{false};
  };
  // A plain function, not a capturing lambda: a coroutine must not refer to a closure object.
  static Task<Result<NetConnPtr>> acceptOn(std::shared_ptr<S> s) {
    auto [ec, sock] = co_await s->acc.async_accept(use_result);
    if (ec) co_return std::unexpected(s->closed ? errors::NetClosed() : FromErrorCode(ec));
    co_return std::make_unique<TcpConn>(std::move(sock));
  }
  std::shared_ptr<S> s_;
};

class HandleContextListenerTest : public testing::Test {
protected:
  Runtime rt{4};
  std::atomic<int> handled{0};
  TcpTestListener* inner = nullptr;

  NetListenerPtr make(ConnHandler h, std::function<void(const std::string&)> panicLog = {}) {
    auto l = std::make_unique<TcpTestListener>(rt.io());
    inner = l.get();
    return NewHandleContextListener(Context::Background(), std::move(l), std::move(h), std::move(panicLog));
  }
  tcp::socket dial() {
    tcp::socket s(rt.io());
    s.connect(inner->Endpoint());
    return s;
  }
  // True when the peer closed the socket (end of stream or reset) within a short time.
  static bool peerClosed(tcp::socket& s) {
    s.non_blocking(false);
    timeval tv{2, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    return ::recv(s.native_handle(), &c, 1, 0) <= 0 && errno != EAGAIN;
  }
};

TEST_F(HandleContextListenerTest, CloseBeforeAcceptFailsAtOnceAndNeverStartsTheLoop) {
  auto l = make([this](Context, NetConnPtr&& c) -> Task<Result<NetConnPtr>> {
    ++handled;
    co_return std::move(c);
  });
  auto client = dial();  // waiting in the kernel's backlog
  ASSERT_TRUE(l->Close());
  auto r = RunSync(rt.executor(), l->Accept());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "use of closed network connection");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HandleContextListenerTest, HandsOverHandledConnections) {
  auto l = make([this](Context, NetConnPtr&& c) -> Task<Result<NetConnPtr>> {
    ++handled;
    std::array<std::byte, 5> hello{};
    auto n = co_await c->Read(hello);  // a one-message handshake
    if (!n || text(std::span(hello).first(*n)) != "hello") co_return std::unexpected(Error::New("bad hello"));
    co_return std::move(c);
  });
  auto client = dial();
  asio::write(client, asio::buffer("hello", 5));
  auto r = RunSync(rt.executor(), l->Accept());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(handled.load(), 1);
  ASSERT_TRUE(RunSync(rt.executor(), (*r)->Write(bytes("ok"))));
  char buf[2];
  asio::read(client, asio::buffer(buf, 2));
  EXPECT_EQ(std::string(buf, 2), "ok");
  ASSERT_TRUE(l->Close());
}

TEST_F(HandleContextListenerTest, FailedHandshakeClosesTheRawConnection) {
  auto l = make([](Context, NetConnPtr&&) -> Task<Result<NetConnPtr>> {
    co_return std::unexpected(Error::New("refused"));  // leaves the connection with the listener
  });
  auto accepted = std::async(std::launch::async, [&] { return RunSync(rt.executor(), l->Accept()); });
  auto client = dial();
  EXPECT_TRUE(peerClosed(client));
  EXPECT_NE(accepted.wait_for(50ms), std::future_status::ready);  // nothing was handed out
  ASSERT_TRUE(l->Close());
  EXPECT_FALSE(accepted.get());
}

TEST_F(HandleContextListenerTest, AbnormalHandlerFailureIsReportedAndItsConnectionClosed) {
  std::atomic<int> reported{0};
  auto l = make([](Context, NetConnPtr&&) -> Task<Result<NetConnPtr>> {
    throw std::runtime_error("handler bug");
    co_return std::unexpected(Error());
  }, [&](const std::string& what) {
    if (what == "handler bug") ++reported;
  });
  auto accepted = std::async(std::launch::async, [&] { return RunSync(rt.executor(), l->Accept()); });
  auto client = dial();
  EXPECT_TRUE(peerClosed(client));
  EXPECT_TRUE(Eventually([&] { return reported.load() > 0; }));
  EXPECT_EQ(reported.load(), 1);
  ASSERT_TRUE(l->Close());
  EXPECT_FALSE(accepted.get());
}

// Connections whose handshake finishes after Close are dropped; they must not leak.
TEST_F(HandleContextListenerTest, DroppedConnectionsLeakNoDescriptor) {
  { tcp::acceptor warm(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)); }  // the reactor's own descriptors
  int before = openDescriptors();
  {
    Signal release(rt.executor(), 0);
    auto l = make([&](Context, NetConnPtr&& c) -> Task<Result<NetConnPtr>> {
      ++handled;
      (void)co_await release.async_receive(use_result);  // held until the listener is closed
      co_return std::move(c);
    });
    auto accepted = std::async(std::launch::async, [&] { return RunSync(rt.executor(), l->Accept()); });
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 50; ++i) clients.push_back(dial());
    // The first handshake to finish goes to the waiting Accept; hold them all until then.
    EXPECT_TRUE(Eventually([&] { return handled.load() >= 50; }));
    ASSERT_EQ(handled.load(), 50);
    release.close();  // every handshake finishes
    auto first = accepted.get();
    ASSERT_TRUE(first);
    first->reset();
    ASSERT_TRUE(l->Close());
    for (auto& c : clients) EXPECT_TRUE(peerClosed(c)) << "a dropped connection stayed open";
    for (auto& c : clients) c.close();
  }
  EXPECT_TRUE(Eventually([&] { return openDescriptors() <= before; })) << openDescriptors() << " > " << before;
}

}  // namespace
}  // namespace lunvo::common::net
