// The drain after a failed authentication: when it ends (the time drawn, the peer's close, a
// cancellation, a read error) and that it reads into one fixed buffer however much arrives.
#include "listener/kit/drain.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <future>

#include "common/net/deadline/pipe.h"
#include "common/net/forwarding_conn.h"
#include "listener/kit/kit.h"
#include "listener/testing/handshake_deadline.h"

namespace lunvo::listener::kit {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

asio::any_io_executor io() { return DefaultRuntime().IoExecutors()[0]; }

TEST(DrainEnd, DrawnBetweenTheFloorAndTheTimeLeft) {
  const auto now = SteadyClock::time_point(1000s);
  struct Case {
    const char* name;
    SteadyClock::duration left;
    double u;
    SteadyClock::duration want;
  };
  const Case cases[] = {
      {"lowest draw", 30s, 0.0, kDrainFloor},
      {"middle draw", 30s, 0.5, 17500ms},
      {"highest draw", 30s, 1.0, 30s},
      {"draw out of range is clamped", 30s, 7.0, 30s},
      {"less left than the floor", 1s, 0.9, 1s},
      {"exactly the floor", kDrainFloor, 0.3, kDrainFloor},
      {"nothing left", 0s, 0.5, 0s},
      {"deadline passed", -3s, 0.5, 0s},
  };
  for (const auto& c : cases) EXPECT_EQ(DrainEnd(now, c.left, c.u) - now, c.want) << c.name;
}

// Counts the reads it serves (all the buffer each), then ends with EOF; remembers every buffer.
class Flood final : public NetConn {
public:
  explicit Flood(size_t reads) : left_(reads) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (left_ == 0) co_return Fail(errors::EOF_());
    --left_;
    if (first_.empty()) first_ = b;
    sameBuffer_ = sameBuffer_ && b.data() == first_.data() && b.size() == first_.size();
    co_return b.size();
  }
  Task<Result<size_t>> Write(std::span<const std::byte>) override {
    ++writes_;
    co_return Fail(errors::ClosedPipe());
  }
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return io(); }

  size_t left_;
  std::span<std::byte> first_;
  bool sameBuffer_ = true;
  int writes_ = 0;
  bool closed_ = false;
};

TEST(DrainAfterFailedAuth, ReadsEverythingIntoOneFixedBuffer) {
  // 64 MiB in 32,768 reads: all of it through the same small buffer, nothing written back.
  auto flood = std::make_shared<Flood>(32768);
  RunSync(io(), DrainAfterFailedAuth(flood));
  EXPECT_EQ(flood->left_, 0u);
  EXPECT_TRUE(flood->sameBuffer_);
  EXPECT_EQ(flood->first_.size(), kDrainBufferSize);
  EXPECT_EQ(flood->writes_, 0);
  EXPECT_TRUE(flood->closed_);
}

// A layer that has refused what came: every read of it fails.
class Refusing final : public common::net::ForwardingConn {
public:
  using BasicForwardingConn::BasicForwardingConn;
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail("refused"); }
};

TEST(DrainAfterFailedAuth, ReadsTheLayerBelowAndClosesTheWhole) {
  // A layer that refused the bytes fails every read: the drain reads the one below it.
  auto below = std::make_unique<Flood>(100);
  Flood* raw = below.get();
  std::shared_ptr<NetConn> top = std::make_shared<Refusing>(NetConnPtr(std::move(below)));
  RunSync(io(), DrainAfterFailedAuth(top, raw));
  EXPECT_EQ(raw->left_, 0u);
  EXPECT_TRUE(raw->closed_);
}

// Runs a drain of one pipe end on an io thread; the future is set when it ends.
struct Running {
  std::unique_ptr<common::net::deadline::PipeEnd> client;
  std::future<void> done;
  asio::cancellation_signal cancel;
};

std::unique_ptr<Running> start() {
  auto r = std::make_unique<Running>();
  auto [a, b] = common::net::deadline::Pipe(io());
  r->client = std::move(a);
  auto promise = std::make_shared<std::promise<void>>();
  r->done = promise->get_future();
  asio::co_spawn(io(), DrainAfterFailedAuth(std::shared_ptr<NetConn>(std::move(b))),
                 asio::bind_cancellation_slot(r->cancel.slot(), [promise](std::exception_ptr) { promise->set_value(); }));
  return r;
}

Task<Result<size_t>> writeSome(NetConn* c, size_t n) {
  std::vector<std::byte> b(n, std::byte{0x5a});
  co_return co_await c->Write(b);
}

TEST(DrainAfterFailedAuth, APeerThatClosesEndsItAtOnce) {
  auto r = start();
  // The default handshake time: the drain would run for 5 s at least on its own.
  ASSERT_TRUE(RunSync(io(), writeSome(r->client.get(), 100000)));
  EXPECT_EQ(r->done.wait_for(100ms), std::future_status::timeout);
  (void)r->client->Close();
  EXPECT_EQ(r->done.wait_for(2s), std::future_status::ready);
}

TEST(DrainAfterFailedAuth, EndsAtTheHandshakeTimeAndClosesTheConnection) {
  listener::testing::ScopedHandshakeTimeout shortened(400ms);
  const auto begun = SteadyClock::now();
  auto r = start();
  ASSERT_EQ(r->done.wait_for(5s), std::future_status::ready);
  const auto took = SteadyClock::now() - begun;
  EXPECT_GE(took, 350ms);
  EXPECT_LE(took, 3s);
  // Closed: the client's write fails, its read sees the end.
  EXPECT_FALSE(RunSync(io(), writeSome(r->client.get(), 10)));
}

TEST(DrainAfterFailedAuth, HonoursCancellation) {
  auto r = start();
  EXPECT_EQ(r->done.wait_for(100ms), std::future_status::timeout);
  asio::post(io(), [&r] { r->cancel.emit(asio::cancellation_type::all); });
  ASSERT_EQ(r->done.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(RunSync(io(), writeSome(r->client.get(), 10)));
}

}  // namespace
}  // namespace lunvo::listener::kit
