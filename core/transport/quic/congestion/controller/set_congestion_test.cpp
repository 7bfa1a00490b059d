// Installing a controller on a live QUIC connection of our client and server.

#include "transport/quic/congestion/controller/set_congestion.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "transport/quic/cc_hook.h"
#include "transport/quic/conn_impl.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::quic::congestion::controller {
namespace {

using namespace std::chrono_literals;
using namespace quic::quictest;

struct Counts {
  std::atomic<int> made{0};
  std::atomic<int> sent{0};
  std::atomic<int> acked{0};
  std::atomic<bool> gotProvider{false};
};

// A fixed window of 64 KiB that counts the packets it is told of.
class CountingControl final : public CongestionControl {
public:
  explicit CountingControl(std::shared_ptr<Counts> c) : c_(std::move(c)) {}
  void SetRTTStatsProvider(const RTTStatsProvider* p) override { c_->gotProvider = p != nullptr; }
  MonoTime TimeUntilSend(ByteCount) override { return MonoTime(0); }
  bool HasPacingBudget(MonoTime) override { return true; }
  bool CanSend(ByteCount inFlight) override { return inFlight < kWindow; }
  ByteCount GetCongestionWindow() override { return kWindow; }
  void OnPacketSent(MonoTime, ByteCount, PacketNumber, ByteCount, bool) override { ++c_->sent; }
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override { ++c_->acked; }
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void MaybeExitSlowStart() override {}
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}
  void SetMaxDatagramSize(ByteCount) override {}

private:
  static constexpr ByteCount kWindow = 64 * 1024;
  std::shared_ptr<Counts> c_;
};

Task<Result<std::string>> sendCounted(quic::ConnectionPtr c, std::vector<std::byte> data) {
  auto s = co_await c->OpenStream();
  if (!s) co_return Fail(s.error());
  auto w = co_await (*s)->Write(data);
  if (!w) co_return Fail(w.error());
  (void)(*s)->CloseWrite();
  co_return co_await ReadAll(**s);
}

TEST(SetCongestionControllerTest, FactoryControllerCarriesTheConnection) {
  Pki pki;
  auto server = StartServer(pki.ServerTls({"cc"}), {}, CountingHandler);
  ASSERT_TRUE(server);
  auto counts = std::make_shared<Counts>();
  auto data = RandomBytes(300'000);
  auto tls = pki.ClientTls({"cc"});
  auto r = RunBounded(30s, [&]() -> Task<Result<std::string>> {
    quic::Config cfg;
    auto conn = co_await quic::Dial(NewLoopbackSocket(), server->addr, tls, cfg);
    if (!conn) co_return Fail(conn.error());
    CongestionFactory make = [counts]() -> std::unique_ptr<CongestionControl> {
      ++counts->made;
      return std::make_unique<CountingControl>(counts);
    };
    auto ok = co_await SetCongestionController(*conn, make);
    if (!ok) co_return Fail(ok.error());
    auto n = co_await sendCounted(*conn, data);
    (void)(*conn)->CloseWithError(0, "");
    co_return n;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::to_string(data.size()));
  EXPECT_EQ(counts->made.load(), 1);
  EXPECT_TRUE(counts->gotProvider.load());
  EXPECT_GT(counts->sent.load(), 300'000 / 1500);
  EXPECT_GT(counts->acked.load(), 0);
}

TEST(SetCongestionControllerTest, MissingControllerOrConnectionFails) {
  Pki pki;
  auto server = StartServer(pki.ServerTls({"cc"}), {}, CountingHandler);
  ASSERT_TRUE(server);
  auto tls = pki.ClientTls({"cc"});
  auto r = RunBounded(30s, [&]() -> Task<Result<std::vector<std::string>>> {
    std::vector<std::string> out;
    quic::Config cfg;
    auto conn = co_await quic::Dial(NewLoopbackSocket(), server->addr, tls, cfg);
    if (!conn) co_return Fail(conn.error());
    auto a = co_await SetCongestionController(*conn, CongestionFactory{});
    out.push_back(a ? "ok" : a.error().message());
    CongestionFactory none = []() -> std::unique_ptr<CongestionControl> { return nullptr; };
    auto b = co_await SetCongestionController(*conn, none);
    out.push_back(b ? "ok" : b.error().message());
    auto counts = std::make_shared<Counts>();
    auto c = co_await SetCongestionController(nullptr, std::make_unique<CountingControl>(counts));
    out.push_back(c ? "ok" : c.error().message());
    (void)(*conn)->CloseWithError(0, "");
    co_return out;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"tuic: no congestion controller", "tuic: no congestion controller",
                                          "tuic: no connection to set a congestion controller on"}));
}

Task<ByteCount> installedWindow(std::shared_ptr<quic::ConnImpl> c) {
  auto* hook = c->CcHook();
  co_return hook ? hook->Controller().GetCongestionWindow() : -1;
}

// A controller chosen by name counts in the connection's initial packet size: the CUBIC sender
// starts at 32 of them, the first BBR at cwnd packets of 1280 bytes whatever the unit.
TEST(SetCongestionControllerTest, NamedControllerCountsInTheConnectionsPacketSize) {
  struct Case {
    std::string name;
    uint16_t initialPacketSize;  // 0: the default
    int64_t cwnd;
    ByteCount window;
  };
  const std::vector<Case> cases = {
      {"cubic", 0, 0, 32 * 1280},
      {"cubic", 1350, 100, 32 * 1350},
      {"new_reno", 1400, 0, 32 * 1400},
      {"bbr_ulvi_v1", 1350, 10, 10 * 1280},
  };
  Pki pki;
  auto server = StartServer(pki.ServerTls({"cc"}), {}, CountingHandler);
  ASSERT_TRUE(server);
  auto tls = pki.ClientTls({"cc"});
  for (const auto& c : cases) {
    auto r = RunBounded(30s, [&]() -> Task<Result<ByteCount>> {
      quic::Config cfg;
      cfg.InitialPacketSize = c.initialPacketSize;
      auto conn = co_await quic::Dial(NewLoopbackSocket(), server->addr, tls, cfg);
      if (!conn) co_return Fail(conn.error());
      co_await SetCongestionController(*conn, c.name, c.cwnd, "");
      auto w = co_await quic::OnConnExecutor((*conn)->GetExecutor(), installedWindow((*conn)->Impl()));
      (void)(*conn)->CloseWithError(0, "");
      co_return w;
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.window) << c.name << " " << c.initialPacketSize;
  }
}

}  // namespace
}  // namespace lunvo::transport::quic::congestion::controller
