#include "transport/quic/congestion/pacer.h"

#include <gtest/gtest.h>

namespace lunvo::transport::quic::congestion {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t T0 = 3'000'000'000;

// The parameters each controller paces with: the first-generation senders (CUBIC, Reno, the
// first BBR), the BBR sender with profiles, and Brutal.
constexpr PacerParams kFirstGeneration{nanoseconds{2'000'000}, 1252, nanoseconds{1'000'000'000'000'000'000}};
constexpr PacerParams kProfileBbr{nanoseconds{4'000'000}, 1280, std::nullopt};
constexpr PacerParams kBrutal{nanoseconds{2'000'000}, 1252, nanoseconds{std::numeric_limits<int64_t>::max() / 2}};

struct PacerCase {
  const char* name;
  PacerParams params;
  std::optional<uint64_t> rate;  // bytes per second; none: no estimate yet
  ByteCount sent;                // bytes sent at T0 (0 = nothing sent)
  int64_t at;                    // budget read at T0 + at ns
  ByteCount wantBudget;
  int64_t wantNext;  // ns after T0; -1 = at once
};

class PacerTable : public ::testing::TestWithParam<PacerCase> {};

TEST_P(PacerTable, BudgetAndNextSendTime) {
  const auto& c = GetParam();
  Pacer p(c.params, [&] { return c.rate; });
  if (c.sent > 0) p.SentPacket(MonoTime{T0}, c.sent);
  EXPECT_EQ(p.Budget(MonoTime{T0 + c.at}), c.wantBudget);
  EXPECT_EQ(p.TimeUntilSend(), c.wantNext < 0 ? MonoTime{0} : MonoTime{T0 + c.wantNext});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacerTable,
    ::testing::Values(
        // 1.25 MB/s: 2 ms give 2,500 bytes, less than 10 datagrams of 1252.
        PacerCase{"NothingSentFullBurst", kFirstGeneration, 1'250'000, 0, 0, 12'520, -1},
        PacerCase{"OnePacketLeavesRoom", kFirstGeneration, 1'250'000, 1252, 0, 11'268, -1},
        // More than the budget: 0 left, and 1252 bytes at 1.25 MB/s take 1.0016 ms.
        PacerCase{"Overdraft", kFirstGeneration, 1'250'000, 50'000, 0, 0, 1'001'600},
        PacerCase{"RefillOneMs", kFirstGeneration, 1'250'000, 50'000, 1'000'000, 1'250, 1'001'600},
        // 156,250,000 B/s: the burst is 312,500 bytes; the delay floor is 1 ms.
        PacerCase{"FastBurstTwoMs", kFirstGeneration, 156'250'000, 0, 0, 312'500, -1},
        PacerCase{"FastDelayFloor", kFirstGeneration, 156'250'000, 400'000, 0, 0, 1'000'000},
        // No estimate (no smoothed RTT yet): 10 datagrams, refilled at once after any pause.
        PacerCase{"UnknownBurst", kFirstGeneration, std::nullopt, 0, 0, 12'520, -1},
        PacerCase{"UnknownRefillsAtOnce", kFirstGeneration, std::nullopt, 20'000, 1, 12'520, 1'000'000},
        // A very long pause saturates at the burst, never wrapping.
        PacerCase{"LongPause", kFirstGeneration, 1'250'000, 50'000, INT64_MAX - T0, 12'520, 1'001'600},
        // A zero estimate never refills: the next packet waits the parameter's delay.
        PacerCase{"FirstGenerationZeroRate", kFirstGeneration, 0, 50'000, 5'000'000, 0, 1'000'000'000'000'000'000},
        // The profile sender: bursts of 4 ms and 1280-byte datagrams.
        PacerCase{"ProfileFloor", kProfileBbr, 1'250'000, 0, 0, 12'800, -1},
        PacerCase{"ProfileBurstFourMs", kProfileBbr, 156'250'000, 0, 0, 625'000, -1},
        PacerCase{"ProfileOverdraft", kProfileBbr, 1'250'000, 50'000, 0, 0, 1'024'000},
        PacerCase{"ProfileRefill", kProfileBbr, 1'250'000, 50'000, 2'000'000, 2'500, 1'024'000},
        // At a zero rate the profile sender waits as at one byte per second: 1280 s.
        PacerCase{"ProfileZeroRate", kProfileBbr, 0, 50'000, 0, 0, 1'280'000'000'000},
        // Brutal: bursts of 2 ms at its own rate in bytes per second.
        PacerCase{"BrutalFloor", kBrutal, 1'250'000, 0, 0, 12'520, -1},
        PacerCase{"BrutalBurst", kBrutal, 1'000'000'000, 0, 0, 2'000'000, -1},
        PacerCase{"BrutalOverdraft", kBrutal, 1'250'000, 50'000, 0, 0, 1'001'600},
        PacerCase{"BrutalZeroRate", kBrutal, 0, 50'000, 1'000'000, 0, std::numeric_limits<int64_t>::max() / 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pacer, DatagramSizeRaisesTheBurstFloor) {
  Pacer p(kFirstGeneration, [] { return std::optional<uint64_t>(1'250'000); });
  p.SetMaxDatagramSize(1400);
  EXPECT_EQ(p.MaxBurstSize(), 14'000);
  p.SentPacket(MonoTime{T0}, 14'000 - 1399);  // 1,399 left: a 1400-byte datagram must wait
  EXPECT_EQ(p.TimeUntilSend(), MonoTime{T0 + 1'000'000});
}

TEST(Pacer, ClockSteppingBackKeepsTheBudget) {
  Pacer p(kProfileBbr, [] { return std::optional<uint64_t>(1'250'000); });
  p.SentPacket(MonoTime{T0}, 5'000);
  EXPECT_EQ(p.Budget(MonoTime{T0 - 1'000'000}), 7'800);
}

}  // namespace
}  // namespace lunvo::transport::quic::congestion
