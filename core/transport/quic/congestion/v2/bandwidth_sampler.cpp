/*
 * Turns sends, acks and losses into one delivery-rate sample per congestion event. An
 * ack-eliciting packet stores a snapshot of the running totals and of the current reference ack
 * when it is sent; once it is acknowledged, the smaller of its send rate and ack rate becomes its
 * sample. Losses are handled before acks, and after the acks the newly acknowledged bytes go to
 * the ack-height tracker, which decides whether a new aggregation epoch starts. With overestimate
 * avoidance on, such a start also adds a candidate reference for later ack rates.
 */
#include "transport/quic/congestion/v2/bandwidth_sampler.h"

#include <algorithm>

namespace lunvo::transport::quic::congestion::v2 {
namespace {

constexpr size_t kInitialRingSlots = 256;

}  // namespace

// Acks that share one time merge into a single point whose total is refreshed, so the two points
// always belong to different ack events. An earlier time pulls the newest point back instead of
// shifting the pair.
void RecentAckPoints::Update(MonoTime t, ByteCount total) {
  if (t < points_[1].ackTime) {
    points_[1].ackTime = t;
  } else if (t > points_[1].ackTime) {
    points_[0] = points_[1];
    points_[1].ackTime = t;
  }
  points_[1].totalBytesAcked = total;
}

// Returns how far the current epoch's acknowledged bytes exceed what the bandwidth would have
// delivered since the epoch began, or 0 when this ack starts a new epoch.
ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, bool isNewMaxBandwidth, int64_t round,
                                      PacketNumber lastSentPacket, MonoTime ackTime, ByteCount bytesAcked) {
  if (reduceExtraAckedOnBandwidthIncrease_ && isNewMaxBandwidth) {
    // The old excesses were measured against a lower rate: re-measure them at the new one.
    auto kept = filter_.Estimates();
    filter_.Clear();
    for (const auto& e : kept) {
      ExtraAckedEvent event = e.sample;
      ByteCount expected = BytesOver(bandwidth, event.timeDelta);
      if (event.bytesAcked > expected) {
        event.extraAcked = event.bytesAcked - expected;
        filter_.Update(event, event.round);
      }
    }
  }
  // A zero start time means no epoch has begun yet, so there is nothing to measure against.
  if (aggregationEpochStartTime_.count() == 0) {
    StartEpoch(ackTime, bytesAcked, lastSentPacket);
    return 0;
  }
  int64_t elapsed = (ackTime - aggregationEpochStartTime_).count();
  ByteCount expected = BytesOver(bandwidth, elapsed);
  // The total is compared before this ack is added. At 8 Mbit/s, 10 ms allow 10,000 bytes: with
  // threshold 1.0 an epoch holding 9,000 ends here, while one holding 12,000 goes on, and 3,000
  // more bytes make the excess 5,000.
  if (static_cast<double>(aggregationEpochBytes_) <=
      static_cast<double>(static_cast<ByteCount>(ackAggregationBandwidthThreshold_ * static_cast<double>(expected)))) {
    StartEpoch(ackTime, bytesAcked, lastSentPacket);
    return 0;
  }
  aggregationEpochBytes_ += bytesAcked;
  ByteCount extra = aggregationEpochBytes_ - expected;
  filter_.Update(ExtraAckedEvent{extra, aggregationEpochBytes_, elapsed, 0}, round);
  return extra;
}

BandwidthSampler::BandwidthSampler(int64_t ackHeightWindow)
    : connectionStateMap_(kInitialRingSlots), a0Candidates_(kInitialRingSlots), maxAckHeightTracker_(ackHeightWindow) {}

// With the threshold at 2.0, an epoch only continues while it holds more than twice the expected
// bytes.
void BandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimateAvoidance_) return;
  overestimateAvoidance_ = true;
  maxAckHeightTracker_.SetAckAggregationBandwidthThreshold(2.0);
}

void BandwidthSampler::OnPacketSent(MonoTime sentTime, PacketNumber packetNumber, ByteCount bytes,
                                    ByteCount bytesInFlight, bool isAckEliciting) {
  // Recorded even for packets that are not tracked, because the app-limited phase and the epochs
  // are bounded by the last number sent.
  lastSentPacket_ = packetNumber;
  if (!isAckEliciting) return;
  totalBytesSent_ += bytes;
  // Nothing in flight means the last ack says nothing about the current rate, so the packet
  // becomes its own reference. The sent total already includes it, which leaves its send interval
  // and send delta at zero.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    if (overestimateAvoidance_) {
      recentAckPoints_.Clear();
      recentAckPoints_.Update(sentTime, totalBytesAcked_);
      // Older candidates would stretch ack rates across the idle gap.
      a0Candidates_.Clear();
      a0Candidates_.PushBack(recentAckPoints_.MostRecentPoint());
    }
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
    lastAckedPacketSentTime_ = sentTime;
  }
  connectionStateMap_.Emplace(
      packetNumber,
      ConnectionStateOnSentPacket{sentTime, bytes, totalBytesSentAtLastAckedPacket_, lastAckedPacketSentTime_,
                                  lastAckedPacketAckTime_,
                                  SendTimeState{true, isAppLimited_, totalBytesSent_, totalBytesAcked_,
                                                totalBytesLost_, bytesInFlight + bytes}});
}

SendTimeState BandwidthSampler::OnPacketLost(PacketNumber packetNumber, ByteCount bytes) {
  // The bytes count as lost even if the packet is no longer tracked; only the returned state is
  // then invalid.
  totalBytesLost_ += bytes;
  const ConnectionStateOnSentPacket* sent = connectionStateMap_.Get(packetNumber);
  return sent != nullptr ? sent->sendTimeState : SendTimeState{};
}

// Picks the last candidate whose total does not exceed the given one and drops those before it.
// With totals 100, 200, 300 and a given total of 250, the point at 200 is chosen and 200 and 300
// remain. The first candidate is used even if its own total is larger.
bool BandwidthSampler::ChooseA0Point(ByteCount totalBytesAcked, AckPoint* a0) {
  if (a0Candidates_.Empty()) return false;
  if (a0Candidates_.Len() == 1) {
    *a0 = *a0Candidates_.Front();
    return true;
  }
  for (size_t i = 1; i < a0Candidates_.Len(); ++i) {
    if (a0Candidates_.Offset(i)->totalBytesAcked > totalBytesAcked) {
      *a0 = *a0Candidates_.Offset(i - 1);
      for (size_t k = 0; k + 1 < i; ++k) a0Candidates_.PopFront();
      return true;
    }
  }
  *a0 = *a0Candidates_.Back();
  while (a0Candidates_.Len() > 1) a0Candidates_.PopFront();
  return true;
}

BandwidthSampler::Sample BandwidthSampler::OnPacketAcknowledged(MonoTime ackTime, PacketNumber packetNumber) {
  lastAckedPacket_ = packetNumber;
  ConnectionStateOnSentPacket* found = connectionStateMap_.Get(packetNumber);
  if (found == nullptr) return {};
  ConnectionStateOnSentPacket sent = *found;

  // The totals and the reference move forward before any of the early returns below, so a packet
  // that yields no sample still serves as the reference for later ones.
  totalBytesAcked_ += sent.size;
  totalBytesSentAtLastAckedPacket_ = sent.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = sent.sendTime;
  lastAckedPacketAckTime_ = ackTime;
  if (overestimateAvoidance_) recentAckPoints_.Update(ackTime, totalBytesAcked_);
  if (isAppLimited_ && (endOfAppLimitedPhase_ == kInvalidPacketNumber || packetNumber > endOfAppLimitedPhase_)) {
    isAppLimited_ = false;
  }
  // No reference existed when this packet was sent: other data was in flight and no ack had been
  // seen.
  if (sent.lastAckedPacketSentTime.count() == 0) return {};

  // Stays infinite when the packet is its own reference, so the ack rate alone decides. For
  // example, 1,000 bytes sent into an empty pipe and acknowledged 100 ms later give 80,000 bit/s.
  Bandwidth sendRate = kInfiniteBandwidth;
  if (sent.sendTime > sent.lastAckedPacketSentTime) {
    sendRate = BandwidthFromDelta(sent.sendTimeState.totalBytesSent - sent.totalBytesSentAtLastAckedPacket,
                                  (sent.sendTime - sent.lastAckedPacketSentTime).count());
  }
  AckPoint a0;
  if (!overestimateAvoidance_ || !ChooseA0Point(sent.sendTimeState.totalBytesAcked, &a0)) {
    a0 = AckPoint{sent.lastAckedPacketAckTime, sent.sendTimeState.totalBytesAcked};
  }
  // Also keeps the divisor below above zero.
  if (ackTime <= a0.ackTime) return {};
  Bandwidth ackRate = BandwidthFromDelta(totalBytesAcked_ - a0.totalBytesAcked, (ackTime - a0.ackTime).count());
  return Sample{std::min(sendRate, ackRate), (ackTime - sent.sendTime).count(), sendRate, sent.sendTimeState};
}

ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth, bool isNewMaxBandwidth, int64_t roundTripCount) {
  ByteCount newlyAcked = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
  // Acks of untracked packets add no bytes and must not touch the epoch.
  if (newlyAcked == 0) return 0;
  totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
  ByteCount extra = maxAckHeightTracker_.Update(bandwidth, isNewMaxBandwidth, roundTripCount, lastSentPacket_,
                                                lastAckedPacketAckTime_, newlyAcked);
  // A zero excess means a new epoch has just started. The less recent point is the end of the
  // previous ack event, which makes it a reference outside the new burst.
  if (overestimateAvoidance_ && extra == 0) a0Candidates_.PushBack(recentAckPoints_.LessRecentPoint());
  return extra;
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(MonoTime ackTime,
                                                          std::span<const quic::AckedPacketInfo> acked,
                                                          std::span<const quic::LostPacketInfo> lost,
                                                          Bandwidth maxBandwidth, Bandwidth bandwidthUpperBound,
                                                          int64_t roundTripCount) {
  CongestionEventSample out;
  SendTimeState lastLostState;
  for (const auto& p : lost) {
    SendTimeState s = OnPacketLost(p.PacketNumber, p.BytesLost);
    if (s.isValid) lastLostState = s;
  }
  // A loss-only event leaves the tracker alone and reports the default bandwidth and RTT.
  if (acked.empty()) {
    out.lastPacketSendState = lastLostState;
    return out;
  }
  SendTimeState lastAckedState;
  for (const auto& p : acked) {
    Sample s = OnPacketAcknowledged(ackTime, p.PacketNumber);
    if (!s.state.isValid) continue;
    lastAckedState = s.state;
    if (s.rtt != 0) out.sampleRtt = std::min(out.sampleRtt, s.rtt);
    if (s.bandwidth > out.sampleMaxBandwidth) {
      out.sampleMaxBandwidth = s.bandwidth;
      out.sampleIsAppLimited = s.state.isAppLimited;
    }
    // Bytes acknowledged between this packet's sending and now, itself included.
    out.sampleMaxInflight = std::max(out.sampleMaxInflight, totalBytesAcked_ - s.state.totalBytesAcked);
  }
  if (!lastLostState.isValid) {
    out.lastPacketSendState = lastAckedState;
  } else if (!lastAckedState.isValid) {
    out.lastPacketSendState = lastLostState;
  } else {
    // Both kinds are present: the state of the higher packet number describes the more recent
    // sending.
    out.lastPacketSendState =
        lost.back().PacketNumber > acked.back().PacketNumber ? lastLostState : lastAckedState;
  }
  // Compared before the maximum is raised on the next line; afterwards it could never be true.
  bool isNewMaxBandwidth = out.sampleMaxBandwidth > maxBandwidth;
  maxBandwidth = std::max(maxBandwidth, out.sampleMaxBandwidth);
  out.extraAcked = OnAckEventEnd(std::min(maxBandwidth, bandwidthUpperBound), isNewMaxBandwidth, roundTripCount);
  return out;
}

}  // namespace lunvo::transport::quic::congestion::v2
