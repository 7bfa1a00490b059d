#include <gtest/gtest.h>

#include "transport/quic/congestion/v2/bandwidth_sampler.h"
#include "transport/quic/congestion/v2/packet_number_indexed_queue.h"
#include "transport/quic/congestion/v2/ring_buffer.h"

namespace lunvo::transport::quic::congestion::v2 {
namespace {

using quic::AckedPacketInfo;
using quic::LostPacketInfo;

constexpr int64_t kMs = 1'000'000;
MonoTime Ms(int64_t ms) { return MonoTime{1'000 * kMs + ms * kMs}; }

TEST(RingBuffer, GrowsByDoublingAndKeepsOrder) {
  RingBuffer<int> r;
  EXPECT_EQ(r.Front(), nullptr);
  EXPECT_FALSE(r.PopFront());
  r.PushBack(1);  // capacity 0 becomes 1
  EXPECT_EQ(r.Capacity(), 1u);
  r.PushBack(2);
  r.PushBack(3);
  EXPECT_EQ(r.Capacity(), 4u);
  ASSERT_TRUE(r.PopFront());
  r.PushBack(4);
  r.PushBack(5);  // wraps around, now full
  EXPECT_EQ(r.Len(), 4u);
  r.PushBack(6);  // grows from a wrapped state
  EXPECT_EQ(r.Capacity(), 8u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*r.Offset(static_cast<size_t>(i)), i + 2);
  EXPECT_EQ(r.Offset(5), nullptr);
  EXPECT_EQ(*r.Back(), 6);
}

TEST(PacketNumberIndexedQueue, RefusesOldNumbersAndFillsGaps) {
  PacketNumberIndexedQueue<int> q(4);
  EXPECT_FALSE(q.Emplace(kInvalidPacketNumber, 0));
  for (int n = 5; n <= 9; ++n) ASSERT_TRUE(q.Emplace(n, n * 10));
  EXPECT_FALSE(q.Emplace(9, 0));
  EXPECT_FALSE(q.Emplace(7, 0));
  ASSERT_TRUE(q.Emplace(12, 120));
  EXPECT_EQ(q.Get(10), nullptr);
  EXPECT_EQ(q.Get(11), nullptr);
  EXPECT_EQ(*q.Get(12), 120);
  EXPECT_EQ(*q.Get(7), 70);
  EXPECT_EQ(q.Get(4), nullptr);
  EXPECT_EQ(q.Get(13), nullptr);
  EXPECT_EQ(q.NumberOfPresentEntries(), 6u);
  // Removing up to 10 drops 5..9 and then the absent 10 and 11 at the front.
  q.RemoveUpTo(10);
  EXPECT_EQ(q.FirstPacket(), 12);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1u);
  q.RemoveUpTo(100);
  EXPECT_EQ(q.FirstPacket(), kInvalidPacketNumber);
  EXPECT_EQ(q.Get(12), nullptr);
}

TEST(BandwidthSamplerV2, SendWithNothingInFlightResetsTheReference) {
  BandwidthSampler s(10);
  s.OnPacketSent(Ms(0), 1, 1000, 0, true);
  s.OnPacketSent(Ms(10), 2, 1000, 1000, true);
  AckedPacketInfo a1{1, 1000};
  auto first = s.OnCongestionEvent(Ms(100), std::span(&a1, 1), {}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(first.sampleRtt, 100 * kMs);
  // Quiet period: packet 3 leaves with nothing in flight; its sample measures from its own send.
  s.OnPacketSent(Ms(1000), 3, 1000, 0, true);
  s.OnPacketSent(Ms(1001), 4, 1000, 1000, true);
  AckedPacketInfo a4{4, 1000};
  auto late = s.OnCongestionEvent(Ms(1041), std::span(&a4, 1), {}, 0, kInfiniteBandwidth, 2);
  // Send rate: 1000 bytes (packet 4) over 1 ms; ack rate: 1000 bytes over 41 ms since packet 3.
  EXPECT_EQ(late.sampleMaxBandwidth, BandwidthFromDelta(1000, 41 * kMs));
  EXPECT_EQ(late.lastPacketSendState.bytesInFlight, 2000);  // given + its own bytes
}

TEST(BandwidthSamplerV2, UnknownAcknowledgementsGiveNoExtraBytes) {
  BandwidthSampler s(10);
  s.OnPacketSent(Ms(0), 1, 1000, 0, true);
  AckedPacketInfo a1{1, 1000};
  s.OnCongestionEvent(Ms(50), std::span(&a1, 1), {}, 0, kInfiniteBandwidth, 1);
  AckedPacketInfo unknown[] = {{40, 1000}, {41, 1000}};
  auto sample = s.OnCongestionEvent(Ms(60), unknown, {}, 8'000'000, kInfiniteBandwidth, 1);
  EXPECT_EQ(sample.extraAcked, 0);
  EXPECT_FALSE(sample.lastPacketSendState.isValid);
  EXPECT_EQ(sample.sampleRtt, kInfiniteRTT);
  EXPECT_EQ(s.TotalBytesAcked(), 1000);
}

TEST(BandwidthSamplerV2, LastPacketStateIsTheLaterOfLostAndAcked) {
  BandwidthSampler s(10);
  for (int n = 1; n <= 4; ++n) s.OnPacketSent(Ms(n), n, 1000, (n - 1) * 1000, true);
  AckedPacketInfo acked{2, 1000};
  LostPacketInfo lost{3, 1000};
  auto sample = s.OnCongestionEvent(Ms(60), std::span(&acked, 1), std::span(&lost, 1), 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(sample.lastPacketSendState.totalBytesSent, 3000);  // packet 3's state
  EXPECT_EQ(s.TotalBytesLost(), 1000);
  // A loss time-out carries only the lost state.
  LostPacketInfo lost4{4, 1000};
  auto timeout = s.OnCongestionEvent(Ms(300), {}, std::span(&lost4, 1), 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(timeout.lastPacketSendState.totalBytesSent, 4000);
  EXPECT_EQ(timeout.extraAcked, 0);
  EXPECT_EQ(timeout.sampleMaxBandwidth, 0u);
}

struct A0Case {
  const char* name;
  std::vector<ByteCount> candidates;
  ByteCount total;
  ByteCount wantChosen;
  size_t wantLeft;
};

class ChooseA0 : public ::testing::TestWithParam<A0Case> {};

TEST_P(ChooseA0, PicksTheCandidateBeforeTheFirstLarger) {
  const auto& c = GetParam();
  BandwidthSampler s(10);
  s.EnableOverestimateAvoidance();
  for (size_t i = 0; i < c.candidates.size(); ++i) {
    s.PushCandidateForTest(AckPoint{Ms(static_cast<int64_t>(i)), c.candidates[i]});
  }
  AckPoint a0;
  ASSERT_TRUE(s.ChooseA0Point(c.total, &a0));
  EXPECT_EQ(a0.totalBytesAcked, c.wantChosen);
  EXPECT_EQ(s.CandidateCount(), c.wantLeft);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChooseA0,
                         ::testing::Values(A0Case{"OnlyOne", {500}, 10, 500, 1},
                                           A0Case{"BeforeFirstLarger", {100, 200, 300}, 150, 100, 3},
                                           A0Case{"DropsThoseInFront", {100, 200, 300}, 250, 200, 2},
                                           A0Case{"NoneLargerTakesLast", {100, 200, 300}, 350, 300, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BandwidthSamplerV2, NoCandidatesNoChoice) {
  BandwidthSampler s(10);
  AckPoint a0;
  EXPECT_FALSE(s.ChooseA0Point(100, &a0));
}

TEST(MaxAckHeightTracker, ExcessOverTheExpectedBytes) {
  const Bandwidth bw = 8'000'000;  // 1,000 bytes per ms
  MaxAckHeightTracker t(10);
  EXPECT_EQ(t.Update(bw, false, 1, 10, Ms(0), 5000), 0);  // the first epoch starts
  // 2 ms on, 2,000 bytes were expected and 5,000 had arrived: the epoch goes on with 8,000.
  EXPECT_EQ(t.Update(bw, false, 1, 10, Ms(2), 3000), 6000);
  EXPECT_EQ(t.Get(), 6000);
  // 20 ms on, 20,000 were expected: a new epoch, no extra bytes.
  EXPECT_EQ(t.Update(bw, false, 1, 10, Ms(20), 1000), 0);
  EXPECT_EQ(t.Get(), 6000);
  // The bandwidth threshold: 15,000 bytes against 10,000 expected is aggregation at 1.0 ...
  MaxAckHeightTracker one(10);
  one.Update(bw, false, 1, 10, Ms(0), 15'000);
  EXPECT_EQ(one.Update(bw, false, 1, 10, Ms(10), 1000), 6000);
  // ... but not at 2.0 (overestimate avoidance): a new epoch.
  MaxAckHeightTracker two(10);
  two.SetAckAggregationBandwidthThreshold(2.0);
  two.Update(bw, false, 1, 10, Ms(0), 15'000);
  EXPECT_EQ(two.Update(bw, false, 1, 10, Ms(10), 1000), 0);
}

TEST(MaxAckHeightTracker, ReducesOldExcessWhenBandwidthRises) {
  for (bool reduce : {false, true}) {
    MaxAckHeightTracker t(10);
    t.SetReduceExtraAckedOnBandwidthIncrease(reduce);
    t.Update(8'000'000, false, 1, 10, Ms(0), 5000);
    t.Update(8'000'000, false, 1, 10, Ms(2), 3000);  // event: 8,000 bytes over 2 ms, 6,000 extra
    ASSERT_EQ(t.Get(), 6000);
    // A new maximum of 16 Mbit/s: the event expected 4,000 bytes, so 4,000 extra remain. The
    // update itself starts a new epoch (20,000 bytes expected by 10 ms) and adds nothing.
    EXPECT_EQ(t.Update(16'000'000, true, 2, 10, Ms(10), 0), 0);
    EXPECT_EQ(t.Get(), reduce ? 4000 : 6000) << reduce;
  }
}

}  // namespace
}  // namespace lunvo::transport::quic::congestion::v2
