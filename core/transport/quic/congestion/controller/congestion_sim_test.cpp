// Each controller over a simulated path (bottleneck rate, one-way delay, buffer, random loss),
// driven through the interface as the QUIC stack drives it, against what it converges to.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "transport/quic/congestion/brutal/brutal.h"
#include "transport/quic/congestion/controller/congestion_select.h"
#include "transport/quic/congestion/testing/path_sim.h"
#include "transport/quic/congestion/v1/bbr_sender.h"
#include "transport/quic/congestion/v2/bbr_sender.h"

namespace lunvo::transport::quic::congestion::controller {
namespace {

using namespace std::chrono_literals;
using testing::PathConfig;
using testing::PathSim;

constexpr MonoTime Sec(int64_t s) { return MonoTime{s * 1'000'000'000}; }

// The BBR senders draw their first gain-cycle phase from the process-wide random source: give
// them a seeded one so that every run of a case is the same.
void Seed(CongestionControl& cc, uint64_t seed) {
  auto draw = [state = seed]() mutable {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  if (auto* v2 = dynamic_cast<v2::BbrSender*>(&cc)) v2->SetRandomSource(draw);
  if (auto* v1 = dynamic_cast<v1::BbrSender*>(&cc)) v1->SetRandomSource(draw);
}

struct BrutalCase {
  const char* name;
  double loss;
};

class BrutalOnAPath : public ::testing::TestWithParam<BrutalCase> {};

// Brutal sends at its target divided by the recent ack rate (at most 1/0.8 of the target), so
// what arrives stays at the target until loss exceeds 20 %.
TEST_P(BrutalOnAPath, HoldsItsRateAndCompensatesLoss) {
  const double loss = GetParam().loss;
  const int64_t target = 1'000'000;
  brutal::BrutalSender b(target);
  // A 20 Mbit/s path with room to spare: only the random loss takes packets.
  PathSim sim(PathConfig{2'500'000, 20ms, 1'000'000, loss, 7, 1252}, b);
  sim.Run(Sec(11), Sec(6));
  const double ackRate = std::max(1 - loss, 0.8);
  EXPECT_NEAR(b.AckRate(), ackRate, 0.02);
  EXPECT_NEAR(sim.SendRate(), target / ackRate, 0.03 * target);
  EXPECT_NEAR(sim.Goodput(), target / ackRate * (1 - loss), 0.03 * target);
  // The window follows its formula on the connection's own RTT statistics.
  double rtt = std::chrono::duration<double>(std::max(sim.Rtt().latest, sim.Rtt().smoothed)).count();
  EXPECT_NEAR(static_cast<double>(b.GetCongestionWindow()), 1.5 * rtt * target / b.AckRate(), 2.0);
  EXPECT_EQ(sim.Stats().droppedBytes > 0, loss > 0);
}

INSTANTIATE_TEST_SUITE_P(Loss, BrutalOnAPath,
                         ::testing::Values(BrutalCase{"NoLoss", 0}, BrutalCase{"TenPercent", 0.1},
                                           BrutalCase{"ThirtyPercentBeyondCompensation", 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BbrCase {
  const char* name;
  const char* controller;
  const char* profile;
  int64_t bytesPerSecond;
  std::chrono::milliseconds oneWay;
};

class BbrOnAPath : public ::testing::TestWithParam<BbrCase> {};

// BBR measures the bottleneck within a few percent, fills it, and (profile sender) keeps the
// queue to about what its window gain allows over one bandwidth-delay product, without loss.
TEST_P(BbrOnAPath, FindsTheBottleneck) {
  const auto& c = GetParam();
  auto cc = NewCongestionController(c.controller, 0, c.profile, 1280);
  ASSERT_NE(cc, nullptr);
  Seed(*cc, 42);
  PathConfig cfg{c.bytesPerSecond, c.oneWay, 0, 0, 11, 1280};
  cfg.bufferBytes = static_cast<ByteCount>(2.0 * static_cast<double>(c.bytesPerSecond) * 2 *
                                           std::chrono::duration<double>(c.oneWay).count());
  PathSim sim(cfg, *cc);
  ByteCount maxQueue = 0;
  sim.onAckEvent = [&](MonoTime now) {
    if (now > Sec(6)) maxQueue = std::max(maxQueue, sim.QueueBytes());
  };
  sim.Run(Sec(16), Sec(6));
  const double bottleneckBits = 8.0 * static_cast<double>(c.bytesPerSecond);
  uint64_t found = 0;
  if (auto* v2 = dynamic_cast<v2::BbrSender*>(cc.get())) {
    found = v2->MaxBandwidth();
    EXPECT_LE(maxQueue, static_cast<ByteCount>(1.5 * static_cast<double>(sim.Bdp())));
    EXPECT_EQ(sim.Stats().droppedBytes, 0);
  } else if (auto* v1 = dynamic_cast<v1::BbrSender*>(cc.get())) {
    found = v1->MaxBandwidth();
  }
  EXPECT_NEAR(static_cast<double>(found), bottleneckBits, 0.05 * bottleneckBits);
  EXPECT_GE(sim.Goodput(), 0.9 * static_cast<double>(c.bytesPerSecond));
  EXPECT_LE(sim.Goodput(), 1.0 * static_cast<double>(c.bytesPerSecond) * 1.001);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BbrOnAPath,
    ::testing::Values(BbrCase{"Standard10M40ms", "bbr", "standard", 1'250'000, 20ms},
                      BbrCase{"Conservative10M40ms", "bbr", "conservative", 1'250'000, 20ms},
                      BbrCase{"Aggressive10M40ms", "bbr", "aggressive", 1'250'000, 20ms},
                      BbrCase{"Standard50M100ms", "bbr_ulvi_v2", "standard", 6'250'000, 50ms},
                      BbrCase{"FirstGeneration10M40ms", "bbr_ulvi_v1", "", 1'250'000, 20ms}),
    [](const auto& info) { return std::string(info.param.name); });

class LossBasedOnAPath : public ::testing::TestWithParam<const char*> {};

// CUBIC and Reno fill the pipe through a one-BDP buffer and cut the window on loss by their
// decrease factor (0.7 for both in this sender), once per window of data.
TEST_P(LossBasedOnAPath, FillsThePipeAndBacksOffByItsFactor) {
  auto cc = NewCongestionController(GetParam(), 0, "", 1280);
  ASSERT_NE(cc, nullptr);
  PathSim sim(PathConfig{1'250'000, 20ms, 50'000, 0, 5, 1280}, *cc);
  std::vector<std::pair<ByteCount, ByteCount>> cuts;
  sim.onLossEvent = [&](MonoTime, ByteCount before, ByteCount after) {
    if (after < before) cuts.emplace_back(before, after);
  };
  sim.Run(Sec(30), Sec(10));
  ASSERT_GE(cuts.size(), 2u);
  for (auto [before, after] : cuts) {
    // Truncations aside the cut is 0.7 of the window, and never below two datagrams.
    EXPECT_NEAR(static_cast<double>(after), std::max(0.7 * static_cast<double>(before), 2.0 * 1280), 1.0);
  }
  EXPECT_GE(sim.Goodput(), 0.9 * 1'250'000);
  // Losses stay rare: one cut per window keeps the sender from collapsing.
  EXPECT_LT(static_cast<double>(sim.Stats().droppedBytes), 0.01 * static_cast<double>(sim.Stats().sentBytes));
}

INSTANTIATE_TEST_SUITE_P(Senders, LossBasedOnAPath, ::testing::Values("cubic", "new_reno"));

TEST(PathSimulation, IsDeterministic) {
  auto run = [] {
    auto cc = NewCongestionController("bbr", 0, "standard", 1280);
    Seed(*cc, 9);
    PathSim sim(PathConfig{1'250'000, 20ms, 60'000, 0.02, 3, 1280}, *cc);
    sim.Run(Sec(5));
    return std::make_tuple(sim.Stats().sentPackets, sim.Stats().lostPackets, sim.Stats().deliveredBytes,
                           cc->GetCongestionWindow());
  };
  EXPECT_EQ(run(), run());
}

}  // namespace
}  // namespace lunvo::transport::quic::congestion::controller
