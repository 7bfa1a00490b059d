#include "transport/tuic/congestion/pacer.h"

#include <gtest/gtest.h>

namespace lunvo::transport::tuic::congestion {
namespace {

constexpr int64_t T0 = 3'000'000'000;

struct PacerCase {
  const char* name;
  Bandwidth estimate;    // bits per second
  ByteCount sent;        // bytes sent at T0 (0 = nothing sent)
  int64_t at;            // budget read at T0 + at ns
  ByteCount wantBudget;
  int64_t wantNext;      // ns after T0; -1 = at once
};

class PacerTable : public ::testing::TestWithParam<PacerCase> {};

TEST_P(PacerTable, BudgetAndNextSendTime) {
  const auto& c = GetParam();
  Pacer p([&] { return c.estimate; });
  if (c.sent > 0) p.SentPacket(MonoTime{T0}, c.sent);
  EXPECT_EQ(p.Budget(MonoTime{T0 + c.at}), c.wantBudget);
  EXPECT_EQ(p.TimeUntilSend(), c.wantNext < 0 ? MonoTime{0} : MonoTime{T0 + c.wantNext});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacerTable,
    ::testing::Values(
        // 8 Mbit/s paces at 1.25 MB/s: 2 ms give 2,500 bytes, less than 10 datagrams of 1252.
        PacerCase{"NothingSentFullBurst", 8'000'000, 0, 0, 12'520, -1},
        PacerCase{"OnePacketLeavesRoom", 8'000'000, 1252, 0, 11'268, -1},
        // More than the budget: 0 left, and 1252 bytes at 1.25 MB/s take 1.0016 ms.
        PacerCase{"Overdraft", 8'000'000, 50'000, 0, 0, 1'001'600},
        PacerCase{"RefillOneMs", 8'000'000, 50'000, 1'000'000, 1'250, 1'001'600},
        // 1 Gbit/s paces at 156,250,000 B/s: the burst is 312,500 bytes; the delay floor is 1 ms.
        PacerCase{"FastBurstTwoMs", 1'000'000'000, 0, 0, 312'500, -1},
        PacerCase{"FastDelayFloor", 1'000'000'000, 400'000, 0, 0, 1'000'000},
        // Unlimited (no smoothed RTT yet): 10 datagrams, refilled at once after any pause.
        PacerCase{"UnlimitedBurst", kInfiniteBandwidth, 0, 0, 12'520, -1},
        PacerCase{"UnlimitedRefillsAtOnce", kInfiniteBandwidth, 20'000, 1, 12'520, 1'000'000},
        // A very long pause saturates at the burst, never wrapping.
        PacerCase{"LongPause", 8'000'000, 50'000, INT64_MAX - T0, 12'520, 1'001'600}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pacer, RateIsOneAndAQuarterOfTheEstimate) {
  Pacer p([] { return Bandwidth{8'000'000}; });
  EXPECT_EQ(p.AdjustedBandwidth(), 1'250'000u);
  Pacer q([] { return Bandwidth{8'000'007}; });  // divided by 8 first, truncated
  EXPECT_EQ(q.AdjustedBandwidth(), 1'250'000u);
}

TEST(Pacer, DatagramSizeRaisesTheBurstFloor) {
  Pacer p([] { return Bandwidth{8'000'000}; });
  p.SetMaxDatagramSize(1400);
  EXPECT_EQ(p.MaxBurstSize(), 14'000);
  p.SentPacket(MonoTime{T0}, 14'000 - 1399);  // 1,399 left: a 1400-byte datagram must wait
  EXPECT_EQ(p.TimeUntilSend(), MonoTime{T0 + 1'000'000});
}

}  // namespace
}  // namespace lunvo::transport::tuic::congestion
