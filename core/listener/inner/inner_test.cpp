/*
 * Tests HandleTcp in two ways. A recording dispatcher captures the handed-over end and its
 * metadata through a promise, which lets a test check the fields and pass bytes across the pipe.
 * The real dispatcher is then run against a local socat echo server, once with status Inner and
 * once with Suspend. Coroutine helpers do the reads and writes, and RunSync drives them from the
 * test body.
 */
#include "listener/inner/inner.h"

#include <gtest/gtest.h>

#include <future>

#include "adapter/outbound/builtin.h"
#include "common/base/testing/testing.h"
#include "testing/peers.h"
#include "tunnel/fakes_test.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::inner {
namespace {

using namespace std::chrono_literals;
using common::base::testing::bytes;
using common::base::testing::text;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// A dispatcher that hands the connections it is given to the test.
class RecordingTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr metadata) override {
    // A promise can be set only once, so a RecordingTunnel serves a single connection; a second
    // would throw std::future_error.
    got.set_value({std::move(conn), std::move(metadata)});
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
  std::promise<std::pair<NetConnPtr, constant::MetadataPtr>> got;
};

Task<Result<std::string>> roundTrip(NetConn* a, NetConn* b);

TEST(HandleTcpTest, FailsWithoutDispatcherOrWithABadAddress) {
  auto r = HandleTcp(nullptr, "example.com:80", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tunnel uninitialized");
  auto t = std::make_shared<RecordingTunnel>();
  // The address has no port, so this fails before anything is posted and the promise in t stays
  // unset.
  auto bad = HandleTcp(t, "example.com", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "address example.com: missing port in address");
}

TEST(HandleTcpTest, HandsTheOtherEndToTheDispatcherAsInner) {
  auto t = std::make_shared<RecordingTunnel>();
  auto f = t->got.get_future();
  auto mine = HandleTcp(t, "example.com:443", "proxy-a");
  ASSERT_TRUE(mine) << mine.error().message();
  // The hand-over runs on a posted task, so the result may not be there yet; the limit turns a
  // lost hand-over into a failure instead of a hang.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [theirs, m] = f.get();
  EXPECT_EQ(m->Type, constant::Type::Inner);
  EXPECT_EQ(m->NetWork, constant::NetWork::TCP);
  EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
  EXPECT_EQ(m->Process, "orvane");
  EXPECT_EQ(m->SpecialProxy, "proxy-a");
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->DstPort, 443);

  // The two ends are one pipe.
  auto got = RunSync(ex(), OnStrand(roundTrip(mine->get(), theirs.get())));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ping");

  auto noProxy = std::make_shared<RecordingTunnel>();
  auto f2 = noProxy->got.get_future();
  // An IP literal lands in DstIP and leaves Host empty, whereas the name above filled Host.
  ASSERT_TRUE(HandleTcp(noProxy, "[2001:db8::1]:53", ""));
  ASSERT_EQ(f2.wait_for(5s), std::future_status::ready);
  auto m2 = f2.get().second;
  EXPECT_EQ(m2->SpecialProxy, "");
  EXPECT_EQ(m2->DstIP, *IpAddr::Parse("2001:db8::1"));
  EXPECT_EQ(m2->Host, "");
}

// Writes on a while reading on b (the pipe's write returns once the bytes are read).
Task<Result<std::string>> roundTrip(NetConn* a, NetConn* b) {
  using namespace asio::experimental::awaitable_operators;
  std::array<std::byte, 8> buf{};
  // Both must run together: awaiting the write alone would never finish, as nobody would be
  // reading b.
  auto [w, r] = co_await (a->Write(bytes("ping")) && b->Read(buf));
  if (!r) co_return Fail(r.error());
  // Only the *r bytes read are converted; for "ping" that is 4 of the 8 in the buffer.
  co_return text(std::span(buf.data(), *r));
}

Task<Result<std::string>> echoOnce(NetConnPtr conn) {
  auto w = co_await conn->Write(bytes("inner hello"));
  if (!w) co_return Fail(w.error());
  std::string got;
  std::array<std::byte, 64> buf{};
  // "inner hello" is 11 bytes, and a stream may deliver it in pieces, say 5 and then 6, so reading
  // goes on until all have arrived.
  while (got.size() < 11) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return Fail(n.error());
    got += text(std::span(buf.data(), *n));
  }
  (void)conn->Close();
  co_return got;
}

// The deadline makes a connection that is never closed end in an error other than end-of-stream,
// so the caller's check fails rather than waiting forever.
Task<Result<size_t>> readOnce(NetConnPtr conn) {
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  std::array<std::byte, 16> buf{};
  co_return co_await conn->Read(buf);
}

TEST(HandleTcpTest, ThroughTheDispatcherByStatus) {
  auto echo = lunvo::testing::SocatTcpEcho::Start();
  if (!echo.port) GTEST_SKIP() << "socat is not available";
  tunnel::testfakes::ScopedTunnel scoped({{"DIRECT", tunnel::testfakes::proxyOf(adapter::outbound::NewDirect())}});
  const std::string target = fmt::format("127.0.0.1:{}", echo.port);

  tunnel::SetStatus(tunnel::TunnelStatus::Inner);
  auto conn = HandleTcp(tunnel::DefaultTunnel(), target, "");
  ASSERT_TRUE(conn) << conn.error().message();
  auto got = RunSync(ex(), echoOnce(std::move(*conn)));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "inner hello");

  // Refused while suspended: the dispatcher closes its end, this end reads end-of-stream.
  tunnel::SetStatus(tunnel::TunnelStatus::Suspend);
  auto refused = HandleTcp(tunnel::DefaultTunnel(), target, "");
  // Success even while suspended: HandleTcp returns its end before the dispatcher has looked at
  // the other, so the refusal shows only on the read.
  ASSERT_TRUE(refused);
  auto r = RunSync(ex(), readOnce(std::move(*refused)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::EOF_())) << r.error().message();
}

}  // namespace
}  // namespace lunvo::listener::inner
