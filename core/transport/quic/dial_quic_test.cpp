// DialQuic over our QUIC server on loopback, with a packet dialer that records what it opened.

#include "transport/quic/dial_quic.h"

#include <atomic>

#include <gtest/gtest.h>

#include "common/base/socket_conn.h"
#include "common/net/forwarding_conn.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::quic {
namespace {

using namespace std::chrono_literals;
using namespace quic::quictest;

// A packet connection that records whether it was closed.
class TrackedPacketConn final : public ::lunvo::common::net::ForwardingPacketConn {
public:
  TrackedPacketConn(NetPacketConnPtr inner, std::shared_ptr<std::atomic<int>> closes)
      : BasicForwardingPacketConn(std::move(inner)), closes_(std::move(closes)) {}
  Result<void> Close() override {
    if (!closed_.exchange(true)) ++*closes_;
    return inner_->Close();
  }

private:
  std::shared_ptr<std::atomic<int>> closes_;
  std::atomic<bool> closed_{false};
};

class RecordingPacketDialer final : public PacketDialer {
public:
  Task<Result<NetPacketConnPtr>> ListenPacket(Context, std::string network, std::string address,
                                              AddrPort rAddrPort) override {
    calls.push_back(network + "|" + address + "|" + rAddrPort.String());
    if (fail) co_return Fail(*fail);
    ++opened;
    co_return std::make_unique<TrackedPacketConn>(NewLoopbackSocket(), closes);
  }
  std::vector<std::string> calls;
  std::optional<Error> fail;
  std::atomic<int> opened{0};
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
};

TEST(DialQuicTest, DialsThroughThePacketDialerAndClosesItWithTheConnection) {
  Pki pki;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), {});
  auto pd = std::make_shared<RecordingPacketDialer>();
  auto clientTls = pki.ClientTls({"h3"});
  quic::Config cfg;
  std::string address = "127.0.0.1:" + std::to_string(server->addr.Port());
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    std::vector<component::dialer::Option> opts;
    auto d = co_await DialQuic(Context::Background(), address, std::move(opts), pd, clientTls, cfg, false);
    if (!d) co_return Fail(d.error());
    if (!d->PacketConn || !d->Conn) co_return Fail("missing connection");
    if (!d->Conn->State().HandshakeComplete) co_return Fail("handed out before the handshake");
    auto echoed = co_await EchoThrough(*d->Conn, RandomBytes(5000));
    if (!echoed) co_return Fail(echoed.error());
    (void)d->Conn->CloseWithError(0, "");
    (void)co_await d->Conn->Done();
    for (int i = 0; i < 100 && pd->closes->load() == 0; ++i) co_await Sleep(10ms);
    co_return Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(pd->calls.size(), 1u);
  EXPECT_EQ(pd->calls[0], "udp||127.0.0.1:" + std::to_string(server->addr.Port()));
  EXPECT_EQ(pd->closes->load(), 1);
}

TEST(DialQuicTest, FailedHandshakeLeavesNoPacketConnectionOpen) {
  Pki pki;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), {});
  auto pd = std::make_shared<RecordingPacketDialer>();
  auto clientTls = pki.ClientTls({"not-offered"});
  quic::Config cfg;
  std::string address = "127.0.0.1:" + std::to_string(server->addr.Port());
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    std::vector<component::dialer::Option> opts;
    auto d = co_await DialQuic(Context::Background(), address, std::move(opts), pd, clientTls, cfg, false);
    if (d) co_return Fail("the handshake should fail");
    for (int i = 0; i < 100 && pd->closes->load() == 0; ++i) co_await Sleep(10ms);
    co_return Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(pd->opened.load(), 1);
  EXPECT_EQ(pd->closes->load(), 1);
}

TEST(DialQuicTest, PacketDialerErrorComesBackUnchanged) {
  Pki pki;
  auto pd = std::make_shared<RecordingPacketDialer>();
  pd->fail = Error::New("no socket for you");
  auto clientTls = pki.ClientTls({"h3"});
  quic::Config cfg;
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    std::vector<component::dialer::Option> opts;
    std::string address = "127.0.0.1:9";
    auto d = co_await DialQuic(Context::Background(), address, std::move(opts), pd, clientTls, cfg, false);
    if (d) co_return Fail("the dial should fail");
    co_return Fail(d.error());
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(*pd->fail)) << r.error().message();
  EXPECT_EQ(r.error().message(), "no socket for you");
}

TEST(DialQuicTest, CancelledContextEndsAPendingDialAndClosesTheSocket) {
  Pki pki;
  auto silent = NewLoopbackSocket();  // takes the packets, never answers
  auto pd = std::make_shared<RecordingPacketDialer>();
  auto clientTls = pki.ClientTls({"h3"});
  quic::Config cfg;
  std::string address = "127.0.0.1:" + std::to_string(silent->LocalAddr().Port());
  auto r = RunBounded(20s, [&]() -> Task<Result<void>> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    std::vector<component::dialer::Option> opts;
    auto d = co_await DialQuic(ctx, address, std::move(opts), pd, clientTls, cfg, false);
    if (d) co_return Fail("the dial should fail");
    for (int i = 0; i < 100 && pd->closes->load() == 0; ++i) co_await Sleep(10ms);
    co_return Fail(d.error());
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::DeadlineExceeded()) || r.error().Timeout()) << r.error().message();
  EXPECT_EQ(pd->closes->load(), 1);
}

TEST(DialQuicTest, EarlyDialHandsOutBeforeTheHandshakeWhenZeroRttIsPossible) {
  Pki pki;
  quic::Config scfg;
  scfg.Allow0RTT = true;
  auto server = StartEchoServer(pki.ServerTls({"h3"}), scfg);
  auto pd = std::make_shared<RecordingPacketDialer>();
  auto clientTls = pki.ClientTls({"h3"});
  quic::Config cfg;
  cfg.Sessions = std::make_shared<quic::SessionCache>();
  std::string address = "127.0.0.1:" + std::to_string(server->addr.Port());
  auto r = RunBounded(30s, [&]() -> Task<Result<std::vector<bool>>> {
    std::vector<bool> completeAtHandOut;
    for (int i = 0; i < 2; ++i) {
      std::vector<component::dialer::Option> opts;
      auto d = co_await DialQuic(Context::Background(), address, std::move(opts), pd, clientTls, cfg, true);
      if (!d) co_return Fail(d.error());
      completeAtHandOut.push_back(d->Conn->State().HandshakeComplete);
      auto data = RandomBytes(2000);
      auto echoed = co_await EchoThrough(*d->Conn, data);
      if (!echoed) co_return Fail(echoed.error());
      if (*echoed != data) co_return Fail("echo differs");
      for (int j = 0; j < 50 && cfg.Sessions->Size() == 0; ++j) co_await Sleep(20ms);
    }
    co_return completeAtHandOut;
  });
  ASSERT_TRUE(r) << r.error().message();
  // The first dial has no ticket and waits; the second goes out with 0-RTT.
  EXPECT_EQ(*r, (std::vector<bool>{true, false}));
}

TEST(DialQuicTest, WrapperRefusesStreamOperations) {
  quic::detail::QuicNetConn c(nullptr, nullptr);
  auto r1 = c.SetDeadline({});
  auto r2 = c.SetReadDeadline({});
  auto r3 = c.SetWriteDeadline({});
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r1.error().message(), "should not call SetDeadline on quicNetConn");
  EXPECT_EQ(r2.error().message(), "should not call SetReadDeadline on quicNetConn");
  EXPECT_EQ(r3.error().message(), "should not call SetWriteDeadline on quicNetConn");
  std::vector<std::byte> buf(4);
  auto rd = RunSync(DefaultRuntime().ConnIo(), c.Read(buf));
  auto wr = RunSync(DefaultRuntime().ConnIo(), c.Write(buf));
  ASSERT_FALSE(rd);
  ASSERT_FALSE(wr);
  EXPECT_EQ(rd.error().message(), "should not call Read on quicNetConn");
  EXPECT_EQ(wr.error().message(), "should not call Write on quicNetConn");
}

}  // namespace
}  // namespace lunvo::transport::quic
