#include "transport/quic/congestion/brutal/brutal.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/quic/congestion/testing/rtt_stats.h"

namespace lunvo::transport::quic::congestion::brutal {
namespace {

using namespace std::chrono_literals;
using qcc::AckedPacketInfo;
using qcc::LostPacketInfo;
using congestion::testing::SettableRTTStats;

constexpr MonoTime Sec(int64_t s) { return MonoTime{s * 1'000'000'000}; }

// Feeds one event of `acks` acknowledged and `losses` lost packets at time t.
void Event(BrutalSender& s, MonoTime t, size_t acks, size_t losses) {
  std::vector<AckedPacketInfo> a(acks, AckedPacketInfo{1, 1000});
  std::vector<LostPacketInfo> l(losses, LostPacketInfo{2, 1000});
  s.OnCongestionEventEx(0, t, a, l);
}

TEST(BrutalWindow, NoRttSampleGivesFixedWindow) {
  BrutalSender s(1'250'000);
  EXPECT_EQ(s.GetCongestionWindow(), 10240);  // no statistics at all
  SettableRTTStats stats;
  s.SetRTTStatsProvider(&stats);
  EXPECT_EQ(s.GetCongestionWindow(), 10240);  // statistics without a sample
  EXPECT_TRUE(s.CanSend(10239));
  EXPECT_FALSE(s.CanSend(10240));
}

struct WindowCase {
  const char* name;
  std::chrono::nanoseconds latest, smoothed;
  int64_t bps;
  size_t acks, losses;  // one event before reading the window
  ByteCount want;
};

class BrutalWindowTable : public ::testing::TestWithParam<WindowCase> {};

TEST_P(BrutalWindowTable, MatchesFormula) {
  const auto& c = GetParam();
  BrutalSender s(c.bps);
  SettableRTTStats stats;
  stats.latest = c.latest;
  stats.smoothed = c.smoothed;
  s.SetRTTStatsProvider(&stats);
  if (c.acks + c.losses > 0) Event(s, Sec(1), c.acks, c.losses);
  EXPECT_EQ(s.GetCongestionWindow(), c.want);
  EXPECT_TRUE(s.CanSend(c.want - 1));
  EXPECT_FALSE(s.CanSend(c.want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrutalWindowTable,
    ::testing::Values(WindowCase{"Rtt100msFullAck", 100ms, 100ms, 1'250'000, 0, 0, 187'500},
                      WindowCase{"Rtt100msAckRateFloor", 100ms, 100ms, 1'250'000, 100, 100, 234'375},
                      WindowCase{"LatestAboveSmoothed", 200ms, 100ms, 1'250'000, 0, 0, 375'000},
                      WindowCase{"SmoothedAboveLatest", 50ms, 100ms, 1'250'000, 0, 0, 187'500},
                      WindowCase{"AckRate09", 100ms, 100ms, 1'000'000, 90, 10, 166'666},
                      // 1.5 s exercises the whole-seconds part of the conversion.
                      WindowCase{"RttAboveOneSecond", 1500ms, 0ms, 1'000'000, 0, 0, 2'250'000}),
    [](const auto& info) { return std::string(info.param.name); });

struct AckRateCase {
  const char* name;
  size_t acks, losses;
  double want;
};

class BrutalAckRateTable : public ::testing::TestWithParam<AckRateCase> {};

TEST_P(BrutalAckRateTable, FromCounts) {
  const auto& c = GetParam();
  BrutalSender s(1'000'000);
  Event(s, Sec(10), c.acks, c.losses);
  EXPECT_DOUBLE_EQ(s.AckRate(), c.want);
  EXPECT_EQ(s.PacingBandwidth(), static_cast<int64_t>(1'000'000 / c.want));
}

INSTANTIATE_TEST_SUITE_P(Cases, BrutalAckRateTable,
                         ::testing::Values(AckRateCase{"Below50Samples", 40, 9, 1.0},
                                           AckRateCase{"Exactly50", 40, 10, 0.8},
                                           AckRateCase{"FloorAt08", 100, 100, 0.8},
                                           AckRateCase{"NinetyPercent", 90, 10, 0.9},
                                           AckRateCase{"NoLoss", 200, 0, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BrutalAckRate, CountsPacketsNotBytesAndAddsWithinOneSecond) {
  BrutalSender s(1'000'000);
  Event(s, Sec(10), 45, 0);
  Event(s, MonoTime{Sec(10).count() + 999'999'999}, 0, 5);  // same second: counts add up
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.9);
}

TEST(BrutalAckRate, OnlyTheLastFiveSecondsCount) {
  BrutalSender s(1'000'000);
  Event(s, Sec(10), 0, 40);  // seconds 10..13 hold 40 losses in all
  Event(s, Sec(11), 60, 0);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  // Second 15 reuses second 10's slot: its 40 losses are gone, second 11's acks remain.
  Event(s, Sec(15), 0, 0);
  EXPECT_DOUBLE_EQ(s.AckRate(), 1.0);
  // At second 19, second 11's acks are too old; second 15 (four back) still counts, with no packets.
  Event(s, Sec(19), 10, 40);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
}

TEST(BrutalAckRate, SlotSixOrMoreSecondsBackIsSkipped) {
  BrutalSender s(1'000'000);
  Event(s, Sec(100), 0, 60);  // slot 0
  // Second 106 is slot 1; slot 0 still holds second 100, six seconds back: not counted.
  Event(s, Sec(106), 60, 0);
  EXPECT_DOUBLE_EQ(s.AckRate(), 1.0);
  // Second 104 (slot 4) is four seconds before 108 (slot 3) and counts.
  BrutalSender t(1'000'000);
  Event(t, Sec(104), 0, 30);
  Event(t, Sec(108), 30, 0);
  EXPECT_DOUBLE_EQ(t.AckRate(), 0.8);
}

TEST(BrutalPacer, FirstPacketLeavesAtOnceWithFullBurst) {
  BrutalSender s(1'250'000);
  // 2 ms of 1.25 MB/s is 2,500 bytes, below 10 datagrams.
  EXPECT_EQ(s.Pacer().Budget(Sec(1)), 12'520);
  EXPECT_TRUE(s.HasPacingBudget(Sec(1)));
  EXPECT_EQ(s.TimeUntilSend(0), MonoTime{0});
  BrutalSender fast(1'000'000'000);  // 2 ms at 1 GB/s is 2,000,000 bytes
  EXPECT_EQ(fast.Pacer().Budget(Sec(1)), 2'000'000);
}

struct PacerCase {
  const char* name;
  int64_t bps;
  std::vector<std::pair<int64_t, ByteCount>> sends;  // (time ns, bytes)
  int64_t budgetAt;                                  // time ns
  ByteCount wantBudget;
  int64_t wantNext;  // ns, 0 = at once
};

class BrutalPacerTable : public ::testing::TestWithParam<PacerCase> {};

TEST_P(BrutalPacerTable, BudgetAndNextSendTime) {
  const auto& c = GetParam();
  BrutalSender s(c.bps);
  for (auto [t, n] : c.sends) s.OnPacketSent(MonoTime{t}, 0, 0, n, true);
  EXPECT_EQ(s.Pacer().Budget(MonoTime{c.budgetAt}), c.wantBudget);
  EXPECT_EQ(s.TimeUntilSend(0), MonoTime{c.wantNext});
  EXPECT_EQ(s.HasPacingBudget(MonoTime{c.budgetAt}), c.wantBudget >= kInitialMaxDatagramSize);
}

constexpr int64_t T0 = 5'000'000'000;

INSTANTIATE_TEST_SUITE_P(
    Cases, BrutalPacerTable,
    ::testing::Values(
        // 12,520 − 1,252 left: the next packet may leave at once.
        PacerCase{"OnePacket", 1'250'000, {{T0, 1252}}, T0, 11'268, 0},
        // Packet above the budget: budget 0, delay 1252 bytes at 1.25 MB/s = 1.0016 ms.
        PacerCase{"Overdraft", 1'250'000, {{T0, 20'000}}, T0, 0, T0 + 1'001'600},
        // Refill: 1 ms at 1.25 MB/s gives 1,250 bytes.
        PacerCase{"Refill", 1'250'000, {{T0, 20'000}}, T0 + 1'000'000, 1'250, T0 + 1'001'600},
        // A fast rate still waits at least 1 ms.
        PacerCase{"MinimumDelay", 1'000'000'000, {{T0, 3'000'000}}, T0, 0, T0 + 1'000'000},
        // 100 bytes short at 1.25 MB/s would be 80 µs: the 1 ms floor applies.
        PacerCase{"ShortfallFloor", 1'250'000, {{T0, 11'368}}, T0, 1'152, T0 + 1'000'000},
        // A very long pause refills to the maximum burst, never wrapping.
        PacerCase{"LongPause", 1'000'000'000, {{T0, 3'000'000}}, INT64_MAX, 2'000'000, T0 + 1'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BrutalPacer, LossRaisesPacingRateUpTo125Percent) {
  BrutalSender s(1'000'000);
  Event(s, Sec(1), 50, 50);  // ack rate floors at 0.8
  EXPECT_EQ(s.PacingBandwidth(), 1'250'000);
  // The burst and the delay follow the raised rate: 20,000 bytes over the budget,
  // 1252 bytes at 1.25 MB/s.
  s.OnPacketSent(Sec(2), 0, 1, 20'000, true);
  EXPECT_EQ(s.TimeUntilSend(0), MonoTime{Sec(2).count() + 1'001'600});
}

TEST(BrutalSender, DatagramSizeReachesPacer) {
  BrutalSender s(1'250'000);
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.Pacer().Budget(Sec(1)), 14'000);
  s.OnPacketSent(Sec(1), 0, 1, 14'000 - 1399, true);  // 1,399 left: below one datagram
  EXPECT_FALSE(s.HasPacingBudget(Sec(1)));
  EXPECT_NE(s.TimeUntilSend(0), MonoTime{0});
}

}  // namespace
}  // namespace lunvo::transport::quic::congestion::brutal
