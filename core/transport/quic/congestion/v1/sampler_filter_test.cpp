#include <gtest/gtest.h>

#include "transport/quic/congestion/v1/bandwidth_sampler.h"
#include "transport/quic/congestion/windowed_filter.h"

namespace lunvo::transport::quic::congestion::v1 {
namespace {

constexpr int64_t kMs = 1'000'000;
MonoTime Ms(int64_t ms) { return MonoTime{1'000 * kMs + ms * kMs}; }

TEST(BandwidthSampler, FirstAcksBeforeAnyReferenceGiveEmptySamples) {
  BandwidthSampler s;
  // Sent while something else is in flight and nothing was acknowledged yet: no reference.
  s.OnPacketSent(Ms(0), 1, 1000, 2000, true);
  BandwidthSample sample = s.OnPacketAcked(Ms(50), 1);
  EXPECT_EQ(sample.bandwidth, 0u);
  EXPECT_EQ(sample.rtt, kInfiniteRTT);
  EXPECT_FALSE(sample.state.isValid);
  EXPECT_EQ(s.TotalBytesAcked(), 1000);  // still counted
}

TEST(BandwidthSampler, SampleIsTheSmallerOfSendAndAckRate) {
  BandwidthSampler s;
  // Nothing in flight: packet 1 is its own reference (send and ack time = its send time).
  s.OnPacketSent(Ms(0), 1, 1000, 0, true);
  BandwidthSample first = s.OnPacketAcked(Ms(100), 1);
  EXPECT_TRUE(first.state.isValid);
  EXPECT_EQ(first.rtt, 100 * kMs);
  EXPECT_EQ(first.bandwidth, BandwidthFromDelta(1000, 100 * kMs));  // send interval 0: ack rate
  // Packets 2..11 leave after that ack, one per ms; the reference is packet 1 (sent at 0, acked
  // at 100, 1000 bytes sent and acked then).
  for (int i = 2; i <= 11; ++i) s.OnPacketSent(Ms(100 + i - 2), i, 1000, 1000, true);
  for (int i = 2; i <= 10; ++i) s.OnPacketAcked(Ms(200 + i), i);
  BandwidthSample last = s.OnPacketAcked(Ms(240), 11);
  // Send rate: 10,000 bytes over 109 ms; ack rate: 10,000 bytes over 140 ms (the smaller).
  EXPECT_EQ(last.bandwidth, BandwidthFromDelta(10'000, 140 * kMs));
  EXPECT_EQ(last.rtt, 131 * kMs);
  // Acknowledged faster than sent: the send rate is the sample.
  BandwidthSampler t;
  t.OnPacketSent(Ms(0), 1, 1000, 0, true);
  t.OnPacketAcked(Ms(100), 1);
  t.OnPacketSent(Ms(100), 2, 1000, 1000, true);
  t.OnPacketSent(Ms(150), 3, 1000, 1000, true);
  BandwidthSample fast = t.OnPacketAcked(Ms(151), 3);  // ack rate 1000 bytes over 51 ms
  EXPECT_EQ(fast.bandwidth, BandwidthFromDelta(2000, 150 * kMs));
  // An ack at the reference's own ack time gives no sample.
  BandwidthSampler u;
  u.OnPacketSent(Ms(0), 1, 1000, 0, true);
  EXPECT_FALSE(u.OnPacketAcked(Ms(0), 1).state.isValid);
}

TEST(BandwidthSampler, UnknownAndNonAckElicitingPackets) {
  BandwidthSampler s;
  s.OnPacketSent(Ms(0), 1, 1000, 0, false);  // not tracked
  EXPECT_EQ(s.TrackedPackets(), 0u);
  EXPECT_FALSE(s.OnPacketAcked(Ms(10), 1).state.isValid);
  EXPECT_EQ(s.TotalBytesAcked(), 0);
  s.OnPacketSent(Ms(0), 2, 700, 0, true);
  SendTimeState lost = s.OnCongestionEvent(2);
  EXPECT_TRUE(lost.isValid);
  EXPECT_EQ(lost.totalBytesSent, 700);
  EXPECT_EQ(s.TotalBytesLost(), 700);
  EXPECT_FALSE(s.OnCongestionEvent(2).isValid);  // gone after the loss
  EXPECT_EQ(s.TotalBytesLost(), 700);
}

TEST(BandwidthSampler, AppLimitedPhaseEndsBeyondItsLastPacket) {
  BandwidthSampler s;
  s.OnPacketSent(Ms(0), 1, 1000, 0, true);
  s.OnAppLimited();  // up to packet 1
  s.OnPacketSent(Ms(1), 2, 1000, 1000, true);
  EXPECT_TRUE(s.OnPacketAcked(Ms(50), 1).state.isValid);
  EXPECT_TRUE(s.IsAppLimited());
  BandwidthSample second = s.OnPacketAcked(Ms(51), 2);
  EXPECT_TRUE(second.state.isAppLimited);  // sent while limited
  EXPECT_FALSE(s.IsAppLimited());          // packet 2 lies beyond the phase
}

// Rounds of (sample, round) updates and the three estimates after each.
struct FilterStep {
  uint64_t sample;
  int64_t round;
  uint64_t best, second, third;
};

struct FilterCase {
  const char* name;
  std::vector<FilterStep> steps;
};

class WindowedFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(WindowedFilterTable, ThreeBest) {
  WindowedFilter<uint64_t> f(10);
  for (const auto& s : GetParam().steps) {
    f.Update(s.sample, s.round);
    EXPECT_EQ(f.GetBest(), s.best) << s.round;
    EXPECT_EQ(f.GetSecondBest(), s.second) << s.round;
    EXPECT_EQ(f.GetThirdBest(), s.third) << s.round;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowedFilterTable,
    ::testing::Values(
        FilterCase{"FirstSampleFillsAll", {{50, 1, 50, 50, 50}}},
        FilterCase{"LargerResets", {{50, 1, 50, 50, 50}, {60, 2, 60, 60, 60}}},
        // Smaller samples leave fresh estimates alone; a second equal to the best for more than a
        // quarter window gives way, then a third equal to the second for more than half a window.
        FilterCase{"SmallerTakesStaleSlots",
                   {{50, 1, 50, 50, 50},
                    {40, 1, 50, 50, 50},
                    {40, 4, 50, 40, 40},
                    {30, 4, 50, 40, 40},
                    {30, 9, 50, 40, 40},
                    {30, 10, 50, 40, 30}}},
        // Best from round 3 is kept through round 13 and given up at the first update of round 14.
        FilterCase{"BestExpiresAfterWindow",
                   {{100, 3, 100, 100, 100},
                    {90, 4, 100, 100, 100},
                    {80, 8, 100, 80, 80},
                    {10, 13, 100, 80, 80},
                    {10, 14, 80, 80, 10}}},
        // The second equal to the best for over a quarter window is replaced by newer samples.
        FilterCase{"StaleSecondReplaced", {{100, 1, 100, 100, 100}, {70, 4, 100, 70, 70}}},
        // The third equal to the second for over half a window is replaced.
        FilterCase{"StaleThirdReplaced",
                   {{100, 1, 100, 100, 100}, {70, 2, 100, 100, 100}, {70, 4, 100, 70, 70}, {60, 10, 100, 70, 60}}},
        // Nothing recent at all (third older than the window): reset.
        FilterCase{"EverythingStale", {{100, 1, 100, 100, 100}, {5, 12, 5, 5, 5}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvo::transport::quic::congestion::v1
