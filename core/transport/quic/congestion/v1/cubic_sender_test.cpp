#include "transport/quic/congestion/v1/cubic_sender.h"

#include <gtest/gtest.h>

#include <cmath>

#include "transport/quic/congestion/testing/rtt_stats.h"

namespace lunvo::transport::quic::congestion::v1 {
namespace {

using namespace std::chrono_literals;
using congestion::testing::SettableRTTStats;

constexpr ByteCount P = 1280;

struct Fixture {
  explicit Fixture(bool reno, ByteCount window = 32 * P) : s(reno, P, window, 20000 * P) {
    stats.AddSample(100ms);
    s.SetRTTStatsProvider(&stats);
  }
  // Sends n full packets back to back; returns the first number.
  PacketNumber Send(int n) {
    PacketNumber first = next;
    for (int i = 0; i < n; ++i) {
      inFlight += P;
      s.OnPacketSent(now, inFlight, next++, P, true);
    }
    return first;
  }
  void Ack(PacketNumber pn) {
    s.OnPacketAcked(pn, P, inFlight, now);
    inFlight -= P;
  }
  void Lose(PacketNumber pn) {
    s.OnCongestionEvent(pn, P, inFlight);
    inFlight -= P;
  }
  SettableRTTStats stats;
  CubicSender s;
  PacketNumber next = 0;
  ByteCount inFlight = 0;
  MonoTime now{1'000'000'000};
};

TEST(CubicSender, SlowStartGrowsOneDatagramPerAck) {
  Fixture f(false);
  EXPECT_EQ(f.s.GetCongestionWindow(), 32 * P);
  PacketNumber first = f.Send(32);
  for (int i = 0; i < 32; ++i) {
    // The window stays full: every ack finds the whole window in flight.
    f.s.OnPacketAcked(first + i, P, f.s.GetCongestionWindow(), f.now);
    EXPECT_EQ(f.s.GetCongestionWindow(), (33 + i) * P);
  }
  EXPECT_TRUE(f.s.InSlowStart());
}

struct LimitCase {
  const char* name;
  ByteCount window, inFlight;
  bool grows;
};

class CubicWindowLimited : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CubicWindowLimited, OnlyAFilledWindowGrowsInSlowStart) {
  const auto& c = GetParam();
  Fixture f(false, c.window);
  PacketNumber pn = f.Send(1);
  f.s.OnPacketAcked(pn, P, c.inFlight, f.now);
  EXPECT_EQ(f.s.GetCongestionWindow(), c.grows ? c.window + P : c.window);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CubicWindowLimited,
    ::testing::Values(LimitCase{"HalfUsedDoesNotGrow", 32 * P, 16 * P, false},
                      LimitCase{"JustOverHalfGrows", 32 * P, 16 * P + 1, true},
                      LimitCase{"FullGrows", 32 * P, 32 * P, true},
                      // At most half used, but only 3 datagrams free: still window-limited.
                      LimitCase{"SmallWindowThreeFreeGrows", 6 * P, 3 * P, true},
                      LimitCase{"SmallWindowFourFreeDoesNotGrow", 8 * P, 4 * P, false},
                      LimitCase{"EmptyDoesNotGrow", 32 * P, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CubicSender, CongestionAvoidanceNeedsAFullWindow) {
  Fixture f(false);
  f.Send(40);
  f.Lose(0);  // window 32P × 0.7
  ByteCount w = f.s.GetCongestionWindow();
  ASSERT_FALSE(f.s.InSlowStart());
  PacketNumber pn = f.Send(1);  // beyond the cutback: acks of it are out of recovery
  // More than 3 datagrams free: not window-limited, no growth, epoch cleared.
  f.s.OnPacketAcked(pn, P, w - 4 * P, f.now + 10ms);
  EXPECT_EQ(f.s.GetCongestionWindow(), w);
  EXPECT_EQ(f.s.CubicState().Epoch(), MonoTime{0});
  // Exactly 3 free: window-limited; CUBIC starts an epoch.
  pn = f.Send(1);
  f.s.OnPacketAcked(pn, P, w - 3 * P, f.now + 20ms);
  EXPECT_NE(f.s.CubicState().Epoch(), MonoTime{0});
}

TEST(CubicSender, TwoLossesOfOneWindowCutOnce) {
  for (bool reno : {false, true}) {
    Fixture f(reno);
    f.Send(32);
    f.Lose(3);
    ByteCount afterFirst = f.s.GetCongestionWindow();
    EXPECT_EQ(afterFirst, static_cast<ByteCount>(32 * P * 0.7)) << reno;
    EXPECT_EQ(f.s.SlowStartThreshold(), afterFirst);
    f.Lose(7);  // sent before the cut: same window
    EXPECT_EQ(f.s.GetCongestionWindow(), afterFirst) << reno;
    // Acks of packets sent before the cut are in recovery: no growth.
    f.Ack(10);
    EXPECT_EQ(f.s.GetCongestionWindow(), afterFirst) << reno;
    // A packet sent after the cut cuts again when lost.
    PacketNumber later = f.Send(1);
    f.Lose(later);
    EXPECT_LT(f.s.GetCongestionWindow(), afterFirst) << reno;
  }
}

TEST(CubicSender, WindowNeverFallsBelowTwoDatagrams) {
  Fixture f(true, 2 * P);
  for (int i = 0; i < 5; ++i) f.Lose(f.Send(1));
  EXPECT_EQ(f.s.GetCongestionWindow(), 2 * P);
  f.s.SetMaxDatagramSize(1400);  // a window of 2 old datagrams becomes 2 new ones
  EXPECT_EQ(f.s.GetCongestionWindow(), 2 * 1400);
  f.s.SetMaxDatagramSize(1300);  // a decrease is refused (logged), nothing changes
  EXPECT_EQ(f.s.GetCongestionWindow(), 2 * 1400);
}

TEST(Cubic, ConstantsForOneConnection) {
  Cubic c;
  EXPECT_FLOAT_EQ(c.Beta(), 0.7F);
  EXPECT_FLOAT_EQ(c.BetaLastMax(), 0.85F);
  EXPECT_FLOAT_EQ(c.Alpha(), 3 * 0.3F / 1.7F);
  EXPECT_EQ(kCubeFactor, 2'095'105);
  Cubic two(2);
  EXPECT_FLOAT_EQ(two.Beta(), 1.7F / 2);
}

// The CUBIC window against its formula, computed independently in floating point:
// W(t) = Wmax + C (t + minRtt − K)³ segments with C = 410/1024 and K = cbrt((Wmax − W0) / C).
TEST(Cubic, GrowthFollowsTheCubicCurve) {
  Cubic c;
  const ByteCount wmax = 1000 * kCubicSegment;
  ByteCount w = c.CongestionWindowAfterPacketLoss(wmax);
  EXPECT_EQ(w, static_cast<ByteCount>(static_cast<float>(wmax) * 0.7F));
  EXPECT_EQ(c.LastMaxCongestionWindow(), wmax);
  const MonoTime start{10'000'000'000};
  const auto minRtt = 50ms;
  c.CongestionWindowAfterAck(1, w, minRtt, start);  // the epoch starts here
  const double C = 410.0 / 1024.0;
  const double K = std::cbrt(static_cast<double>(wmax - w) / kCubicSegment / C);
  for (double t : {0.0, 1.0, 2.0, 4.0, K, 8.0, 12.0}) {
    Cubic probe = c;
    auto at = start + std::chrono::nanoseconds(static_cast<int64_t>(t * 1e9));
    // A window argument far above the curve keeps the half-acked limit out of the way.
    ByteCount got = probe.CongestionWindowAfterAck(0, 4 * wmax, minRtt, at);
    double want = static_cast<double>(wmax) + C * std::pow(t + 0.05 - K, 3) * kCubicSegment;
    // Integer time units of 1/1024 s and truncations: within a few segments of the curve.
    EXPECT_NEAR(static_cast<double>(got), std::max(want, static_cast<double>(w)), 3.0 * kCubicSegment) << t;
  }
}

TEST(Cubic, GrowthPerAckIsAtMostHalfTheAckedBytes) {
  Cubic c;
  ByteCount w = c.CongestionWindowAfterPacketLoss(100 * kCubicSegment);
  const MonoTime start{10'000'000'000};
  c.CongestionWindowAfterAck(kCubicSegment, w, 50ms, start);
  // Far beyond the origin point the cubic lies well above w: the half-acked limit binds, unless
  // the Reno-friendly estimate is larger.
  ByteCount got = c.CongestionWindowAfterAck(kCubicSegment, w, 50ms, start + 30s);
  EXPECT_EQ(got, w + kCubicSegment / 2);
}

TEST(Cubic, FastConvergenceLowersTheRememberedMaximum) {
  Cubic c;
  c.CongestionWindowAfterPacketLoss(100 * kCubicSegment);  // remembered 100 segments
  // A second loss below the old maximum (by more than one segment) remembers 0.85 × window.
  c.CongestionWindowAfterPacketLoss(50 * kCubicSegment);
  EXPECT_EQ(c.LastMaxCongestionWindow(), static_cast<ByteCount>(0.85F * 50 * kCubicSegment));
}

TEST(CubicSender, RenoGrowsOneDatagramPerWindowOfAcks) {
  Fixture f(true);
  f.Send(40);
  f.Lose(0);
  ByteCount w = f.s.GetCongestionWindow();  // 28,672 = 22.4 datagrams -> 22 acks per step
  ASSERT_FALSE(f.s.InSlowStart());
  PacketNumber first = f.Send(22);
  for (int i = 0; i < 21; ++i) f.s.OnPacketAcked(first + i, P, w, f.now);
  EXPECT_EQ(f.s.GetCongestionWindow(), w);
  f.s.OnPacketAcked(first + 21, P, w, f.now);
  EXPECT_EQ(f.s.GetCongestionWindow(), w + P);
}

struct HyStartCase {
  const char* name;
  ByteCount windowPackets;
  std::chrono::nanoseconds minRtt, roundRtt;
  bool exits;
};

class HyStartTable : public ::testing::TestWithParam<HyStartCase> {};

TEST_P(HyStartTable, DelayThreshold) {
  const auto& c = GetParam();
  HybridSlowStart h;
  h.OnPacketSent(100);
  bool exit = false;
  for (int i = 0; i < 8; ++i) exit = h.ShouldExitSlowStart(c.roundRtt, c.minRtt, c.windowPackets);
  EXPECT_EQ(exit, c.exits);
  // However many further samples, a window below 16 never leaves.
  if (c.windowPackets < 16) {
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(h.ShouldExitSlowStart(c.roundRtt * 4, c.minRtt, c.windowPackets));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HyStartTable,
    ::testing::Values(
        // 100 ms / 8 = 12.5 ms threshold.
        HyStartCase{"AboveThreshold", 32, 100ms, 112'501us, true},
        HyStartCase{"AtThreshold", 32, 100ms, 112'500us, false},
        // 10 ms / 8 = 1.25 ms, raised to 4 ms.
        HyStartCase{"LowClampStays", 32, 10ms, 13'999us, false},
        HyStartCase{"LowClampExits", 32, 10ms, 14'001us, true},
        // 400 ms / 8 = 50 ms, lowered to 16 ms.
        HyStartCase{"HighClampExits", 32, 400ms, 416'001us, true},
        HyStartCase{"HighClampStays", 32, 400ms, 416'000us, false},
        HyStartCase{"SmallWindowNever", 10, 100ms, 500ms, false},
        HyStartCase{"SixteenIsEnough", 16, 100ms, 500ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HybridSlowStart, RoundMinimumIsTheSmallestOfEightSamples) {
  HybridSlowStart h;
  h.OnPacketSent(10);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(h.ShouldExitSlowStart(200ms, 100ms, 32));
  EXPECT_FALSE(h.ShouldExitSlowStart(105ms, 100ms, 32));  // one low sample keeps the round below
  // An ack beyond the round's end starts a new round of 8 samples.
  h.OnPacketAcked(11);
  EXPECT_FALSE(h.Started());
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(h.ShouldExitSlowStart(200ms, 100ms, 32));
  EXPECT_TRUE(h.ShouldExitSlowStart(200ms, 100ms, 32));
}

TEST(CubicSender, HyStartSetsTheThresholdAtTheWindow) {
  Fixture f(false);
  f.stats.min = 100ms;
  f.stats.latest = 150ms;
  PacketNumber first = f.Send(32);
  for (int i = 0; i < 8; ++i) {
    f.Ack(first + i);
    f.s.MaybeExitSlowStart();
  }
  EXPECT_FALSE(f.s.InSlowStart());
  EXPECT_EQ(f.s.SlowStartThreshold(), f.s.GetCongestionWindow());
  EXPECT_EQ(f.s.GetCongestionWindow(), 40 * P);
}

TEST(CubicSender, BandwidthEstimateIsWindowPerSmoothedRtt) {
  CubicSender s(false, P, 32 * P, 20000 * P);
  EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);
  SettableRTTStats stats;
  stats.AddSample(100ms);
  s.SetRTTStatsProvider(&stats);
  EXPECT_EQ(s.BandwidthEstimate(), 40960ull * 1'000'000'000 / 100'000'000 * 8);
  EXPECT_EQ(s.PacerState().Rate(), 3'276'800ull / 8 * 5 / 4);
}

}  // namespace
}  // namespace lunvo::transport::quic::congestion::v1
