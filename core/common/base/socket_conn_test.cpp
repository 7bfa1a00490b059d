#include "common/base/socket_conn.h"

#include <gtest/gtest.h>

#include <thread>

namespace lunvo {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class SocketConnTest : public testing::Test {
protected:
  Runtime rt{4};

  // A connected pair over loopback.
  std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> pair() {
    tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(rt.io());
    client.connect(acc.local_endpoint());
    tcp::socket server = acc.accept();
    return {std::make_unique<TcpConn>(std::move(client)), std::make_unique<TcpConn>(std::move(server))};
  }
};

TEST_F(SocketConnTest, ReadWriteAndAddresses) {
  auto [c, s] = pair();
  EXPECT_EQ(c->RemoteAddr(), s->LocalAddr());
  EXPECT_EQ(c->RemoteAddr().Network(), "tcp");
  auto w = RunSync(rt.executor(), c->Write(bytes("hello")));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 5u);
  std::array<std::byte, 16> buf{};
  auto r = RunSync(rt.executor(), s->Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *r), "hello");
}

TEST_F(SocketConnTest, PassedDeadlineFailsAtOnceAndPendingReadTimesOut) {
  auto [c, s] = pair();
  std::array<std::byte, 16> buf{};
  ASSERT_TRUE(s->SetReadDeadline(std::chrono::steady_clock::now() - 1s));
  auto r = RunSync(rt.executor(), s->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded()));
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_TRUE(r.error().Timeout());

  // A deadline set while the read is already waiting ends it.
  ASSERT_TRUE(s->SetReadDeadline(kNoDeadline));
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    (void)s->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  });
  r = RunSync(rt.executor(), s->Read(buf));
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());

  // Clearing the deadline makes the connection usable again.
  ASSERT_TRUE(s->SetReadDeadline(kNoDeadline));
  ASSERT_TRUE(RunSync(rt.executor(), c->Write(bytes("x"))));
  r = RunSync(rt.executor(), s->Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
}

TEST_F(SocketConnTest, DeadlineSetDuringABlockedWriteEndsIt) {
  auto [c, s] = pair();
  // The peer never reads, so a large write blocks once the socket buffers are full.
  std::vector<std::byte> big(64 << 20);
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    (void)c->SetWriteDeadline(std::chrono::steady_clock::now() + 20ms);
  });
  auto w = RunSync(rt.executor(), c->Write(big));
  setter.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(errors::DeadlineExceeded()));
}

TEST_F(SocketConnTest, UdpDeadlineSetDuringAPendingRead) {
  udp::socket a(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UdpConn ua(std::move(a));
  std::array<std::byte, 64> buf{};
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    (void)ua.SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  });
  auto r = RunSync(rt.executor(), ua.ReadFrom(buf));
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
}

TEST_F(SocketConnTest, CloseFromAnotherThreadWakesPendingRead) {
  auto [c, s] = pair();
  std::array<std::byte, 16> buf{};
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    (void)s->Close();
  });
  auto r = RunSync(rt.executor(), s->Read(buf));
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::NetClosed()));
  EXPECT_TRUE(s->Close());  // idempotent
}

TEST_F(SocketConnTest, CloseWriteGivesPeerEofAndKeepsReading) {
  auto [c, s] = pair();
  ASSERT_TRUE(c->CloseWrite());
  std::array<std::byte, 16> buf{};
  auto r = RunSync(rt.executor(), s->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::EOF_()));
  ASSERT_TRUE(RunSync(rt.executor(), s->Write(bytes("back"))));
  r = RunSync(rt.executor(), c->Read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4u);
}

TEST_F(SocketConnTest, UdpRoundTripAndReadDeadline) {
  udp::socket a(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket b(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UdpConn ua(std::move(a)), ub(std::move(b));
  ASSERT_TRUE(RunSync(rt.executor(), ua.WriteTo(bytes("ping"), ub.LocalAddr())));
  std::array<std::byte, 64> buf{};
  auto r = RunSync(rt.executor(), ub.ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 4u);
  EXPECT_EQ(r->second, ua.LocalAddr());
  ASSERT_TRUE(ub.SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
  r = RunSync(rt.executor(), ub.ReadFrom(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout());
  auto bad = RunSync(rt.executor(), ua.WriteTo(bytes("x"), Addr::Socks("example.com", 53, "udp")));
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace lunvo
