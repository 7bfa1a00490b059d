#include "transport/quic/congestion/v2/bbr_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/quic/congestion/testing/path_sim.h"

namespace lunvo::transport::quic::congestion::v2 {
namespace {

using namespace std::chrono_literals;
using quic::AckedPacketInfo;
using quic::LostPacketInfo;
using congestion::testing::PathConfig;
using congestion::testing::PathSim;
using congestion::testing::SettableRTTStats;

constexpr ByteCount P = 1280;

struct ProfileCase {
  const char* profile;
  double highGain, highCwndGain, cwndGainConstant;
  int startupRtts;
  bool drainToTarget, detectOvershooting;
  int lossMultiplier;
  bool aggregationInStartup, expireAggregation, overestimate;
  Bandwidth pacingRate;  // 32 × 1280 bytes over the default 100 ms, times the high gain
};

class BbrProfiles : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(BbrProfiles, SetTheStartupSwitches) {
  const auto& c = GetParam();
  BbrSender s(P, 32 * P, 20000 * P, c.profile);
  EXPECT_EQ(s.Profile(), c.profile);  // kept as given, also when unknown
  EXPECT_DOUBLE_EQ(s.HighGain(), c.highGain);
  EXPECT_DOUBLE_EQ(s.HighCwndGain(), c.highCwndGain);
  EXPECT_DOUBLE_EQ(s.CongestionWindowGainConstant(), c.cwndGainConstant);
  EXPECT_DOUBLE_EQ(s.DrainGain(), 1 / c.highGain);
  EXPECT_EQ(s.NumStartupRtts(), c.startupRtts);
  EXPECT_EQ(s.DrainToTarget(), c.drainToTarget);
  EXPECT_EQ(s.DetectOvershooting(), c.detectOvershooting);
  EXPECT_EQ(s.BytesLostMultiplier(), c.lossMultiplier);
  EXPECT_EQ(s.AckAggregationDuringStartup(), c.aggregationInStartup);
  EXPECT_EQ(s.ExpireAckAggregationInStartup(), c.expireAggregation);
  EXPECT_EQ(s.OverestimateAvoidance(), c.overestimate);
  EXPECT_EQ(s.Mode(), BbrMode::Startup);
  EXPECT_DOUBLE_EQ(s.PacingGain(), c.highGain);
  EXPECT_DOUBLE_EQ(s.CongestionWindowGain(), c.highCwndGain);
  EXPECT_EQ(s.PacingRate(), c.pacingRate);
  EXPECT_EQ(s.PacerBandwidth(), static_cast<uint64_t>(static_cast<double>(c.pacingRate) * 0.125));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BbrProfiles,
    ::testing::Values(
        ProfileCase{"standard", 2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, 9'453'568},
        ProfileCase{"conservative", 2.25, 1.75, 1.75, 2, true, true, 1, false, false, true, 7'372'800},
        ProfileCase{"aggressive", 3.0, 2.25, 2.5, 4, false, false, 2, true, true, false, 9'830'400},
        ProfileCase{"Aggressive", 2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, 9'453'568},
        ProfileCase{"", 2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, 9'453'568}),
    [](const auto& info) {
      std::string n = info.param.profile;
      return n.empty() ? std::string("Empty") : (n == "Aggressive" ? std::string("UnknownCapitalised") : n);
    });

TEST(BbrV2, PacerRateHasAFloor) {
  // A one-packet window over a long RTT would pace below 64 KiB/s.
  BbrSender s(P, P, 20000 * P, "standard");
  SettableRTTStats stats;
  stats.AddSample(2s);
  s.SetRTTStatsProvider(&stats);
  EXPECT_LT(s.PacingRate() / 8, 65'536u);
  EXPECT_EQ(s.PacerBandwidth(), 65'536u);
  EXPECT_EQ(s.PacerState().MaxBurstSize(), 10 * P);  // 4 ms at 64 KiB/s is less
}

TEST(BbrV2, DatagramSizeIncreaseRescalesWindows) {
  BbrSender atMin(P, 4 * P, 20000 * P, "standard");
  atMin.SetMaxDatagramSize(1400);
  EXPECT_EQ(atMin.GetCongestionWindow(), 4 * 1400);
  EXPECT_EQ(atMin.MinCongestionWindow(), 4 * 1400);
  BbrSender initial(P, 32 * P, 20000 * P, "standard");
  initial.SetMaxDatagramSize(1400);
  EXPECT_EQ(initial.GetCongestionWindow(), 32 * 1400);
  EXPECT_EQ(initial.InitialCongestionWindow(), 32 * 1400);
  EXPECT_EQ(initial.MaxCongestionWindow(), 20000 * 1400);
  initial.SetMaxDatagramSize(1300);  // refused and logged
  EXPECT_EQ(initial.GetCongestionWindow(), 32 * 1400);
}

// One packet per ms, each acknowledged 50 ms later: a constant delivery rate, so STARTUP sees
// growth only in its second round. With `lossy`, ten packets of the third round are lost.
struct StartupRun {
  bool fullAt230ms = false;
  bool recoveryInStartup = false;
};

StartupRun RunStartup(bool lossy) {
  BbrSender s(P, 32 * P, 20000 * P, "standard");
  SettableRTTStats stats;
  stats.AddSample(50ms);
  s.SetRTTStatsProvider(&stats);
  const MonoTime t0{1'000'000'000};
  StartupRun out;
  for (int k = 0; k <= 230; ++k) {
    MonoTime now = t0 + std::chrono::milliseconds(k);
    s.OnPacketSent(now, k == 0 ? 0 : 50 * P, k, P, true);
    int j = k - 50;
    if (j < 0) continue;
    bool dropped = lossy && j >= 110 && j < 130 && j % 2 == 1;
    if (dropped) continue;  // reported lost with the next acknowledgement
    AckedPacketInfo acked{j, P};
    LostPacketInfo lost{j - 1, P};
    bool reportLoss = lossy && j - 1 >= 110 && j - 1 < 130 && (j - 1) % 2 == 1;
    s.OnCongestionEventEx(200 * P, now, std::span(&acked, 1),
                          reportLoss ? std::span<const LostPacketInfo>(&lost, 1) : std::span<const LostPacketInfo>{});
    if (!s.IsAtFullBandwidth() && s.Recovery() != RecoveryState::NotInRecovery) out.recoveryInStartup = true;
  }
  out.fullAt230ms = s.IsAtFullBandwidth();
  return out;
}

TEST(BbrV2, StartupLossesDoNotEnterRecoveryButEndStartup) {
  StartupRun clean = RunStartup(false);
  StartupRun lossy = RunStartup(true);
  EXPECT_FALSE(clean.fullAt230ms);  // two rounds without growth are not yet three
  EXPECT_TRUE(lossy.fullAt230ms);   // heavy loss in the round ends STARTUP early
  EXPECT_FALSE(lossy.recoveryInStartup);
}

// Drives a sender over a 10 Mbit/s, 40 ms path and records each mode change with its gains.
struct ModeLog {
  std::vector<BbrMode> modes;
  std::vector<double> pacingGains, cwndGains;
  MonoTime probeRttStart{0}, probeRttEnd{0};
};

ModeLog Drive(BbrSender& s, PathSim& sim, MonoTime until) {
  ModeLog log;
  sim.onAckEvent = [&](MonoTime now) {
    if (!log.modes.empty() && log.modes.back() == s.Mode()) return;
    if (s.Mode() == BbrMode::ProbeRtt) log.probeRttStart = now;
    if (!log.modes.empty() && log.modes.back() == BbrMode::ProbeRtt) log.probeRttEnd = now;
    log.modes.push_back(s.Mode());
    log.pacingGains.push_back(s.PacingGain());
    log.cwndGains.push_back(s.CongestionWindowGain());
  };
  sim.Run(until);
  return log;
}

class BbrV2Modes : public ::testing::TestWithParam<const char*> {};

TEST_P(BbrV2Modes, StartupDrainProbeBwProbeRtt) {
  BbrSender s(P, 32 * P, 20000 * P, GetParam());
  s.SetRandomSource([] { return 2; });  // phase 3 (gain 1)
  PathSim sim(PathConfig{}, s);
  ModeLog log = Drive(s, sim, MonoTime{13'000'000'000});
  std::vector<BbrMode> want = {BbrMode::Startup, BbrMode::Drain, BbrMode::ProbeBw, BbrMode::ProbeRtt,
                               BbrMode::ProbeBw};
  ASSERT_EQ(log.modes, want);
  EXPECT_DOUBLE_EQ(log.pacingGains[1], s.DrainGain());
  EXPECT_DOUBLE_EQ(log.cwndGains[1], s.HighCwndGain());
  EXPECT_DOUBLE_EQ(log.cwndGains[2], s.CongestionWindowGainConstant());
  EXPECT_DOUBLE_EQ(log.pacingGains[3], 1.0);
  EXPECT_GE(log.probeRttEnd - log.probeRttStart, 200ms);
  EXPECT_GT(log.probeRttStart, MonoTime{11'000'000'000});
}

INSTANTIATE_TEST_SUITE_P(Profiles, BbrV2Modes, ::testing::Values("standard", "conservative", "aggressive"));

// Checks the phase after each event of a PROBE_BW sender sitting in the 0.75 phase.
TEST(BbrV2, ConservativeLeavesTheDrainPhaseOnlyAtTheTarget) {
  for (const char* profile : {"standard", "conservative"}) {
    BbrSender s(P, 32 * P, 20000 * P, profile);
    s.SetRandomSource([] { return 0; });  // phase 0 (1.25), then 0.75 next
    PathSim sim(PathConfig{}, s);
    bool sawDrainPhase = false, leftAboveTarget = false;
    int left = 0;
    bool inDrainPhase = false;
    sim.onAckEvent = [&](MonoTime) {
      if (s.Mode() != BbrMode::ProbeBw) return;
      bool now = s.PacingGain() < 1;
      if (now) sawDrainPhase = true;
      // Leaving 0.75 with in-flight bytes still above one bandwidth-delay product.
      if (inDrainPhase && !now) {
        ++left;
        if (s.BytesInFlight() > s.TargetCongestionWindow(1)) leftAboveTarget = true;
      }
      inDrainPhase = now;
    };
    sim.Run(MonoTime{8'000'000'000});
    EXPECT_TRUE(sawDrainPhase) << profile;
    EXPECT_GT(left, 0) << profile;
    // Standard leaves the phase on time alone, conservative only at the target.
    EXPECT_EQ(leftAboveTarget, std::string(profile) == "standard") << profile;
  }
}

}  // namespace
}  // namespace lunvo::transport::quic::congestion::v2
