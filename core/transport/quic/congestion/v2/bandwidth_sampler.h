/*
 * Holds the data that a packet carries from its sending to its acknowledgement, and the sampler
 * that reads it back. The sampler copies its totals into a per-packet record on sending, looks the
 * record up on an ack or loss, and merges the results of one event into a single
 * CongestionEventSample. Packets must be reported as sent before they are acknowledged or lost,
 * and the owner has to drop old records itself through RemoveObsoletePackets.
 */
#pragma once
// Delivery-rate sampling per acknowledgement event, with the ack-aggregation tracker and the
// optional overestimate avoidance (candidate reference points for the ack rate).

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "transport/quic/congestion.h"
#include "transport/quic/congestion/v2/packet_number_indexed_queue.h"
#include "transport/quic/congestion/windowed_filter.h"

namespace lunvo::transport::quic::congestion::v2 {

using quic::ByteCount;
using quic::MonoTime;
using quic::PacketNumber;
using Bandwidth = uint64_t;

// Stands for a rate that could not be measured; taking the minimum with a real rate gives the real
// one.
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();
// In an event sample this means that no acknowledged packet produced an RTT.
inline constexpr int64_t kInfiniteRTT = std::numeric_limits<int64_t>::max();

// The rate of b bytes over d nanoseconds in bits per second.
inline Bandwidth BandwidthFromDelta(ByteCount b, int64_t d) {
  // Needs a non-zero d. The division comes before the factor 8, so the result is whole bytes per
  // second times 8: 1,000 bytes over 3 seconds give 333 * 8 = 2,664.
  return static_cast<Bandwidth>(b) * 1'000'000'000 / static_cast<Bandwidth>(d) * 8;
}
// Bytes sent at bandwidth bw over d nanoseconds.
inline ByteCount BytesOver(Bandwidth bw, int64_t d) {
  if (d <= 0) return 0;
  // The 128-bit product cannot wrap, and an oversized result is capped. 8 Mbit/s over 10 ms gives
  // 10,000 bytes.
  unsigned __int128 v = static_cast<unsigned __int128>(bw) * static_cast<uint64_t>(d) / 8'000'000'000ULL;
  return v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                 : static_cast<ByteCount>(v);
}

// The connection's totals at the moment a packet was sent. The sent total and the bytes in flight
// include the packet itself; isValid is false when there is no record or no usable sample.
struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  ByteCount bytesInFlight = 0;
};

// What an ack needs to compute both rates. The three reference fields are copied at sending, so
// later acks cannot change the interval that this packet measures.
struct ConnectionStateOnSentPacket {
  MonoTime sendTime{0};
  ByteCount size = 0;
  ByteCount totalBytesSentAtLastAckedPacket = 0;
  MonoTime lastAckedPacketSentTime{0};
  MonoTime lastAckedPacketAckTime{0};
  SendTimeState sendTimeState;
};

struct AckPoint {
  MonoTime ackTime{0};
  ByteCount totalBytesAcked = 0;
};

// The two most recent ack points, the less recent first.
class RecentAckPoints {
 public:
  void Update(MonoTime t, ByteCount total);
  void Clear() { points_ = {}; }
  AckPoint MostRecentPoint() const { return points_[1]; }
  // A total of 0 marks the older slot as unfilled (or as a point before any ack), and the newest
  // point is used instead.
  AckPoint LessRecentPoint() const { return points_[0].totalBytesAcked != 0 ? points_[0] : points_[1]; }

 private:
  std::array<AckPoint, 2> points_{};
};

// An excess along with the bytes and time it came from; keeping both lets the tracker recompute
// the excess when the bandwidth rises.
struct ExtraAckedEvent {
  ByteCount extraAcked = 0;
  ByteCount bytesAcked = 0;
  int64_t timeDelta = 0;
  int64_t round = 0;
};

// Orders events by excess alone, as 1, 0 or -1, so the filter keeps the largest bursts.
struct MaxExtraAckedEventFunc {
  int operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    return a.extraAcked > b.extraAcked ? 1 : (a.extraAcked == b.extraAcked ? 0 : -1);
  }
};

// Remembers the largest recent excess of acknowledged bytes over the expected delivery. Acks are
// grouped into epochs, and an epoch lasts as long as its bytes stay above the threshold times the
// expected amount.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(int64_t window) : filter_(window) {}
  ByteCount Update(Bandwidth bandwidth, bool isNewMaxBandwidth, int64_t round, PacketNumber lastSentPacket,
                   MonoTime ackTime, ByteCount bytesAcked);
  ByteCount Get() const { return filter_.GetBest().extraAcked; }
  void Reset(ExtraAckedEvent e, int64_t round) { filter_.Reset(e, round); }
  void SetAckAggregationBandwidthThreshold(double t) { ackAggregationBandwidthThreshold_ = t; }
  // When on, a new bandwidth maximum re-measures the kept excesses at the higher rate and discards
  // those that no longer exceed it.
  void SetReduceExtraAckedOnBandwidthIncrease(bool on) { reduceExtraAckedOnBandwidthIncrease_ = on; }
  const WindowedFilter<ExtraAckedEvent, MaxExtraAckedEventFunc, EmptyWhen::ZeroSample>& Filter() const { return filter_; }

 private:
  void StartEpoch(MonoTime t, ByteCount bytes, PacketNumber lastSent) {
    aggregationEpochBytes_ = bytes;
    aggregationEpochStartTime_ = t;
    lastSentPacketNumberBeforeEpoch_ = lastSent;
  }

  WindowedFilter<ExtraAckedEvent, MaxExtraAckedEventFunc, EmptyWhen::ZeroSample> filter_;
  // Zero until the first ack event starts an epoch.
  MonoTime aggregationEpochStartTime_{0};
  ByteCount aggregationEpochBytes_ = 0;
  PacketNumber lastSentPacketNumberBeforeEpoch_ = kInvalidPacketNumber;
  double ackAggregationBandwidthThreshold_ = 1.0;
  bool reduceExtraAckedOnBandwidthIncrease_ = false;
};

// Result of one event. Without a usable ack the bandwidth stays 0 and the RTT infinite, so callers
// must check both before feeding their filters.
struct CongestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  int64_t sampleRtt = kInfiniteRTT;
  ByteCount sampleMaxInflight = 0;
  SendTimeState lastPacketSendState;
  ByteCount extraAcked = 0;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(int64_t ackHeightWindow);

  void OnPacketSent(MonoTime sentTime, PacketNumber packetNumber, ByteCount bytes, ByteCount bytesInFlight,
                    bool isAckEliciting);
  // The given maximum is the caller's value before this event; the sampler compares its own sample
  // with it to detect a new maximum.
  CongestionEventSample OnCongestionEvent(MonoTime ackTime, std::span<const quic::AckedPacketInfo> acked,
                                          std::span<const quic::LostPacketInfo> lost, Bandwidth maxBandwidth,
                                          Bandwidth bandwidthUpperBound, int64_t roundTripCount);
  // The only place where records leave the map: neither an ack nor a loss removes one.
  void RemoveObsoletePackets(PacketNumber leastUnacked) { connectionStateMap_.RemoveUpTo(leastUnacked); }
  // Packets sent from now on are flagged until one beyond the last sent number is acknowledged. If
  // 7 was sent last, an ack of 7 keeps the phase and an ack of 8 ends it.
  void OnAppLimited() {
    isAppLimited_ = true;
    endOfAppLimitedPhase_ = lastSentPacket_;
  }
  void EnableOverestimateAvoidance();

  ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  ByteCount TotalBytesLost() const { return totalBytesLost_; }
  PacketNumber LastSentPacket() const { return lastSentPacket_; }
  bool IsAppLimited() const { return isAppLimited_; }
  bool OverestimateAvoidance() const { return overestimateAvoidance_; }
  // Mutable on purpose: the sender sets the threshold options and resets the filter through it.
  MaxAckHeightTracker& AckHeight() { return maxAckHeightTracker_; }
  const PacketNumberIndexedQueue<ConnectionStateOnSentPacket>& States() const { return connectionStateMap_; }

  // Exposed for tests: the reference point chosen among the candidates for a total T.
  bool ChooseA0Point(ByteCount totalBytesAcked, AckPoint* a0);
  void PushCandidateForTest(AckPoint p) { a0Candidates_.PushBack(p); }
  size_t CandidateCount() const { return a0Candidates_.Len(); }

 private:
  struct Sample {
    Bandwidth bandwidth = 0;
    int64_t rtt = 0;
    Bandwidth sendRate = kInfiniteBandwidth;
    SendTimeState state;
  };
  Sample OnPacketAcknowledged(MonoTime ackTime, PacketNumber packetNumber);
  SendTimeState OnPacketLost(PacketNumber packetNumber, ByteCount bytes);
  ByteCount OnAckEventEnd(Bandwidth bandwidth, bool isNewMaxBandwidth, int64_t roundTripCount);

  ByteCount totalBytesSent_ = 0;
  ByteCount totalBytesAcked_ = 0;
  ByteCount totalBytesLost_ = 0;
  // The sent total as of the latest acknowledged packet's own sending, not as of its ack, so that
  // it pairs with lastAckedPacketSentTime_ for the send rate.
  ByteCount totalBytesSentAtLastAckedPacket_ = 0;
  MonoTime lastAckedPacketSentTime_{0};
  MonoTime lastAckedPacketAckTime_{0};
  PacketNumber lastSentPacket_ = kInvalidPacketNumber;
  PacketNumber lastAckedPacket_ = kInvalidPacketNumber;
  bool isAppLimited_ = false;
  PacketNumber endOfAppLimitedPhase_ = kInvalidPacketNumber;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connectionStateMap_;
  RecentAckPoints recentAckPoints_;
  RingBuffer<AckPoint> a0Candidates_;
  MaxAckHeightTracker maxAckHeightTracker_;
  // Total at the end of the previous ack event; the difference to the current total is what this
  // event delivered.
  ByteCount totalBytesAckedAfterLastAckEvent_ = 0;
  bool overestimateAvoidance_ = false;
};

}  // namespace lunvo::transport::quic::congestion::v2
