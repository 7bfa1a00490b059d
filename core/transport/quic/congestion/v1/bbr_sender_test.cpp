#include "transport/quic/congestion/v1/bbr_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/quic/congestion/testing/path_sim.h"

namespace lunvo::transport::quic::congestion::v1 {
namespace {

using namespace std::chrono_literals;
using quic::AckedPacketInfo;
using quic::LostPacketInfo;
using congestion::testing::PathConfig;
using congestion::testing::PathSim;
using congestion::testing::SettableRTTStats;

constexpr ByteCount P = 1280;

BbrSender MakeSender() { return BbrSender(P, 32 * P, 12'800'000); }

TEST(BbrV1, UnlimitedEstimateBeforeTheFirstSmoothedRtt) {
  BbrSender s = MakeSender();
  EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);
  SettableRTTStats stats;
  s.SetRTTStatsProvider(&stats);
  EXPECT_EQ(s.BandwidthEstimate(), kInfiniteBandwidth);
  EXPECT_EQ(s.PacerState().MaxBurstSize(), 10 * kInitialMaxDatagramSize);
  EXPECT_EQ(s.TimeUntilSend(0), MonoTime{0});
  stats.AddSample(100ms);
  EXPECT_EQ(s.BandwidthEstimate(), BandwidthFromDelta(32 * P, 100'000'000));
  EXPECT_EQ(s.Mode(), BbrMode::Startup);
  EXPECT_EQ(s.PacingGain(), 1.0);  // the high gains apply only from the first mode change
  EXPECT_EQ(s.GetCongestionWindow(), 32 * P);
}

TEST(BbrV1, LossTimeOutChangesNoRoundAndNoRecovery) {
  BbrSender s = MakeSender();
  SettableRTTStats stats;
  stats.AddSample(50ms);
  s.SetRTTStatsProvider(&stats);
  MonoTime t{1'000'000'000};
  for (PacketNumber pn = 1; pn <= 10; ++pn) s.OnPacketSent(t, pn * P, pn, P, true);
  AckedPacketInfo acked{1, P};
  s.OnCongestionEventEx(10 * P, t + 50ms, std::span(&acked, 1), {});
  int64_t rounds = s.RoundTripCount();
  ByteCount window = s.GetCongestionWindow();
  LostPacketInfo lost[] = {{2, P}, {3, P}};
  s.OnCongestionEventEx(9 * P, t + 200ms, {}, lost);
  EXPECT_EQ(s.RoundTripCount(), rounds);
  EXPECT_EQ(s.Recovery(), RecoveryState::NotInRecovery);
  EXPECT_EQ(s.GetCongestionWindow(), window);  // a = 0: nothing to add
  // The same losses with an acknowledgement do enter recovery.
  AckedPacketInfo next{4, P};
  LostPacketInfo more{5, P};
  s.OnCongestionEventEx(7 * P, t + 210ms, std::span(&next, 1), std::span(&more, 1));
  EXPECT_EQ(s.Recovery(), RecoveryState::Conservation);
}

// Runs a sender over a 10 Mbit/s, 40 ms path until it has left STARTUP.
void RunToDrain(BbrSender& s, PathSim& sim) {
  sim.Run(MonoTime{3'000'000'000});
  ASSERT_EQ(s.Mode(), BbrMode::Drain);
  EXPECT_DOUBLE_EQ(s.PacingGain(), kBbrDrainGain);
  EXPECT_DOUBLE_EQ(s.CongestionWindowGain(), kBbrHighGain);
}

// Entering recovery, the window is what is still in flight after the event plus what it
// acknowledged (packet conservation), not the in-flight value of the last send.
TEST(BbrV1, RecoveryConservesPackets) {
  BbrSender s = MakeSender();
  SettableRTTStats stats;
  stats.AddSample(50ms);
  s.SetRTTStatsProvider(&stats);
  MonoTime t{1'000'000'000};
  for (PacketNumber pn = 1; pn <= 20; ++pn) s.OnPacketSent(t, pn * P, pn, P, true);
  AckedPacketInfo acked{1, P};
  LostPacketInfo lost{2, P};
  s.OnCongestionEventEx(20 * P, t + 50ms, std::span(&acked, 1), std::span(&lost, 1));
  ASSERT_EQ(s.Recovery(), RecoveryState::Conservation);
  EXPECT_EQ(s.GetCongestionWindow(), 18 * P + P);
  // A further loss takes its bytes off the recovery window, never below what is in flight + acked.
  AckedPacketInfo acked2{3, P};
  LostPacketInfo lost2{4, P};
  s.OnCongestionEventEx(18 * P, t + 51ms, std::span(&acked2, 1), std::span(&lost2, 1));
  EXPECT_EQ(s.GetCongestionWindow(), 19 * P - P);  // above the floor of 16P in flight + P acked
}

class BbrV1CycleStart : public ::testing::TestWithParam<uint64_t> {};

// DRAIN ends once in-flight bytes are down to one bandwidth-delay product; the cycle then starts
// wherever the random draw says, but never in its 0.75 phase.
TEST_P(BbrV1CycleStart, DrainEndsIntoAnyPhaseButTheSecond) {
  uint64_t r = GetParam();
  BbrSender s = MakeSender();
  s.SetRandomSource([r] { return r; });
  PathSim sim(PathConfig{}, s);
  RunToDrain(s, sim);
  // Still a full window in flight: DRAIN stays.
  s.OnCongestionEventEx(s.GetCongestionWindow(), sim.Now(), {}, {});
  ASSERT_EQ(s.Mode(), BbrMode::Drain);
  // Everything left the network (a loss time-out with no packets listed reports 0 in flight).
  s.OnCongestionEventEx(0, sim.Now(), {}, {});
  ASSERT_EQ(s.Mode(), BbrMode::ProbeBw);
  int want = static_cast<int>(r % 7);
  if (want != 0) ++want;
  EXPECT_EQ(s.CycleOffset(), want);
  EXPECT_NE(s.CycleOffset(), 1);
  EXPECT_DOUBLE_EQ(s.PacingGain(), kBbrPacingGainCycle[want]);
  EXPECT_DOUBLE_EQ(s.CongestionWindowGain(), kBbrCwndGainConst);
}

INSTANTIATE_TEST_SUITE_P(Draws, BbrV1CycleStart, ::testing::Values(0, 1, 2, 6, 7, 8, 13, 1'000'003));

// The pacer of this sender runs at 1.25 times the window per RTT whatever the pacing gain, so on
// a window-limited path in-flight bytes stay above one bandwidth-delay product and DRAIN lasts
// until the minimum RTT expires: PROBE_RTT then leads, at full bandwidth, to PROBE_BW.
TEST(BbrV1, MinRttExpiryProbesAndReturnsToProbeBw) {
  BbrSender s = MakeSender();
  s.SetRandomSource([] { return 3; });
  PathSim sim(PathConfig{}, s);
  std::vector<BbrMode> modes;
  MonoTime probeRttStart{0}, probeRttEnd{0};
  int64_t probeRttStartRound = 0, probeRttEndRound = 0;
  ByteCount probeRttWindow = 0;
  sim.onAckEvent = [&](MonoTime now) {
    if (s.Mode() == BbrMode::ProbeRtt) probeRttWindow = std::max(probeRttWindow, s.GetCongestionWindow());
    if (!modes.empty() && modes.back() == s.Mode()) return;
    if (s.Mode() == BbrMode::ProbeRtt) {
      probeRttStart = now;
      probeRttStartRound = s.RoundTripCount();
    } else if (!modes.empty() && modes.back() == BbrMode::ProbeRtt) {
      probeRttEnd = now;
      probeRttEndRound = s.RoundTripCount();
    }
    modes.push_back(s.Mode());
  };
  sim.Run(MonoTime{13'000'000'000});
  std::vector<BbrMode> want = {BbrMode::Startup, BbrMode::Drain, BbrMode::ProbeRtt, BbrMode::ProbeBw};
  EXPECT_EQ(modes, want);
  // The minimum RTT is taken in the first round trip (about 1 s into the run) and expires 10 s on.
  EXPECT_GT(probeRttStart, MonoTime{11'000'000'000});
  EXPECT_LT(probeRttStart, MonoTime{11'500'000'000});
  EXPECT_GE(probeRttEnd - probeRttStart, 200ms);
  EXPECT_GE(probeRttEndRound - probeRttStartRound, 1);
  EXPECT_EQ(probeRttWindow, s.MinCongestionWindow());
  EXPECT_DOUBLE_EQ(s.CongestionWindowGain(), kBbrCwndGainConst);
}

TEST(BbrV1, DatagramSizeRescalesTheMinimumWindow) {
  BbrSender s(P, 4 * P, 12'800'000);
  EXPECT_EQ(s.GetCongestionWindow(), s.MinCongestionWindow());
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.GetCongestionWindow(), 4 * 1400);
  s.SetMaxDatagramSize(1300);  // refused and logged
  EXPECT_EQ(s.MinCongestionWindow(), 4 * 1400);
}

}  // namespace
}  // namespace lunvo::transport::quic::congestion::v1
