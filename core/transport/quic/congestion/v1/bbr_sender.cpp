/*
 * Runs the BBR state machine from OnCongestionEventEx, which takes the acknowledgements and losses
 * of one event, updates round, bandwidth, RTT and recovery state, then picks the mode and finally
 * sizes the windows. Sending calls only read that state, apart from noting the bytes in flight and
 * the last packet sent. BandwidthEstimate derives from the window and the smoothed RTT and feeds
 * both the pacer and the window targets; the sampler's filtered rates serve the ack-aggregation
 * allowance.
 */
#include "transport/quic/congestion/v1/bbr_sender.h"

#include <algorithm>
#include <limits>
#include <random>

#include "log/log.h"

namespace lunvo::transport::quic::congestion::v1 {
namespace {

constexpr int kNumStartupRtts = 3;
constexpr double kStartupGrowthTarget = 1.25;
constexpr int64_t kMinRttExpiry = 10'000'000'000;      // 10 s
constexpr int64_t kProbeRttTime = 200'000'000;         // 200 ms
constexpr int64_t kDefaultMinRtt = 100'000'000;        // 100 ms while unknown

// Each thread has its own engine, seeded once, so no lock is needed.
uint64_t ProcessRandom() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine() >> 1;  // 63 bits
}

}  // namespace

// The pacer's callback captures this, so a copied or moved sender would keep pacing from the old
// object. The callback lets the rate follow the current window without being pushed to the pacer.
BbrSender::BbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
                     ByteCount initialMaxCongestionWindow)
    : congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      recoveryWindow_(initialMaxCongestionWindow),
      pacer_(kPacerParams, [this] { return PacingRate(BandwidthEstimate()); }),
      maxDatagramSize_(initialMaxDatagramSize),
      random_(ProcessRandom) {}

// Unlimited until a provider with a smoothed RTT exists, so the first packets are not held back by
// an estimate. Later, a 40,000-byte window over 40 ms gives 8 Mbit/s.
Bandwidth BbrSender::BandwidthEstimate() const {
  if (rttStats_ == nullptr || rttStats_->SmoothedRTT().count() == 0) return kInfiniteBandwidth;
  // The window of GetCongestionWindow, without its mutable signature.
  ByteCount window = congestionWindow_;
  if (mode_ == BbrMode::ProbeRtt) {
    window = MinCongestionWindow();
  } else if (recoveryState_ != RecoveryState::NotInRecovery) {
    window = std::min(congestionWindow_, recoveryWindow_);
  }
  return BandwidthFromDelta(window, rttStats_->SmoothedRTT().count());
}

MonoTime BbrSender::TimeUntilSend(ByteCount bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  return pacer_.TimeUntilSend();
}

// Waits for room for a full datagram, even if the next packet is smaller.
bool BbrSender::HasPacingBudget(MonoTime now) { return pacer_.Budget(now) >= maxDatagramSize_; }

bool BbrSender::CanSend(ByteCount bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  // The comparison ignores the size of the next packet, so the window can be exceeded by part of
  // one packet.
  return bytesInFlight < GetCongestionWindow();
}

// PROBE_RTT takes precedence over recovery. congestionWindow_ itself is left alone there, so the
// earlier window is back as soon as the mode ends.
ByteCount BbrSender::GetCongestionWindow() {
  if (mode_ == BbrMode::ProbeRtt) return MinCongestionWindow();
  if (recoveryState_ == RecoveryState::NotInRecovery) return congestionWindow_;
  return std::min(congestionWindow_, recoveryWindow_);
}

void BbrSender::OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                             bool isAckEliciting) {
  pacer_.SentPacket(sentTime, bytes);
  lastSendPacket_ = packetNumber;
  bytesInFlight_ = bytesInFlight;
  // Marks a restart from idle, so that a minimum RTT that expired during the pause does not send
  // the next event into PROBE_RTT.
  if (bytesInFlight == 0 && sampler_.IsAppLimited()) exitingQuiescence_ = true;
  if (aggregationEpochStartTime_.count() == 0) aggregationEpochStartTime_ = sentTime;
  sampler_.OnPacketSent(sentTime, packetNumber, bytes, bytesInFlight, isAckEliciting);
}

int64_t BbrSender::MinRttOrDefault() const { return minRtt_ != 0 ? minRtt_ : kDefaultMinRtt; }

// Gain times the bandwidth-delay product: 8 Mbit/s over 40 ms is 40,000 bytes, so a gain of 2
// gives 80,000. The 128-bit product leaves room for very large estimates multiplied by
// nanoseconds.
ByteCount BbrSender::TargetCongestionWindow(double gain) const {
  unsigned __int128 bdp128 =
      static_cast<unsigned __int128>(MinRttOrDefault()) * BandwidthEstimate() / 8'000'000'000ULL;
  double bdp = static_cast<double>(bdp128);
  double target = gain * bdp;
  // Converting a double beyond the integer range is undefined, so values near 2^63 are clamped
  // first.
  ByteCount window = target >= 9.2e18 ? std::numeric_limits<ByteCount>::max() : static_cast<ByteCount>(target);
  if (window == 0) window = static_cast<ByteCount>(gain * static_cast<double>(initialCongestionWindow_));
  return std::max(window, MinCongestionWindow());
}

void BbrSender::OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime,
                                    std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  // The sampler counts only packets it still tracks, so the difference taken later leaves out
  // repeated acknowledgements.
  ByteCount totalBytesAckedBefore = sampler_.TotalBytesAcked();
  bool isRoundStart = false;
  bool minRttExpired = false;
  ByteCount bytesLost = 0;
  ByteCount bytesAckedListed = 0;
  for (const auto& p : lost) {
    sampler_.OnCongestionEvent(p.PacketNumber);
    bytesLost += p.BytesLost;
  }
  for (const auto& p : acked) bytesAckedListed += p.BytesAcked;
  // The packets of this event have left the network: the drain, PROBE_RTT and recovery decisions
  // below must see what is still in flight, not the value of the last send (which would let the
  // recovery window grow by every acknowledgement and loss instead of conserving packets).
  bytesInFlight_ = std::max<ByteCount>(priorInFlight - bytesAckedListed - bytesLost, 0);
  if (!acked.empty()) {
    PacketNumber lastAcked = acked.back().PacketNumber;
    // The round is advanced first because the filters stamp their samples with roundTripCount_.
    isRoundStart = UpdateRoundTripCounter(lastAcked);
    minRttExpired = UpdateBandwidthAndMinRtt(eventTime, acked);
    UpdateRecoveryState(lastAcked, !lost.empty(), isRoundStart);
    UpdateAckAggregationBytes(eventTime, sampler_.TotalBytesAcked() - totalBytesAckedBefore);
  }
  if (mode_ == BbrMode::ProbeBw) UpdateGainCyclePhase(eventTime, priorInFlight, !lost.empty());
  if (isRoundStart && !isAtFullBandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(eventTime);
  MaybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);
  ByteCount bytesAcked = sampler_.TotalBytesAcked() - totalBytesAckedBefore;
  // The windows come last, so they use the mode, gains and recovery state chosen by this event.
  CalculateCongestionWindow(bytesAcked);
  CalculateRecoveryWindow(bytesAcked, bytesLost);
}

// A round ends when a packet sent after its start is acknowledged. If 50 was the last packet sent
// at the start, the acknowledgement of 51 or later opens the next round.
bool BbrSender::UpdateRoundTripCounter(PacketNumber lastAcked) {
  if (currentRoundTripEnd_ == 0 || lastAcked > currentRoundTripEnd_) {
    ++roundTripCount_;
    currentRoundTripEnd_ = lastSendPacket_;
    return true;
  }
  return false;
}

bool BbrSender::UpdateBandwidthAndMinRtt(MonoTime now, std::span<const quic::AckedPacketInfo> acked) {
  int64_t sampleMinRtt = kInfiniteRTT;
  for (const auto& p : acked) {
    BandwidthSample sample = sampler_.OnPacketAcked(now, p.PacketNumber);
    lastSampleIsAppLimited_ = sample.state.isAppLimited;
    if (!sample.state.isAppLimited) hasNoAppLimitedSample_ = true;
    // An app-limited sample shows what the application offered, not what the path can carry, so it
    // counts only if it beats the estimate.
    if (!sample.state.isAppLimited || sample.bandwidth > BandwidthEstimate()) {
      maxBandwidth_.Update(sample.bandwidth, roundTripCount_);
    }
    if (sample.rtt > 0) sampleMinRtt = std::min(sampleMinRtt, sample.rtt);
  }
  if (sampleMinRtt == kInfiniteRTT) return false;
  minRttSinceLastProbeRtt_ = std::min(minRttSinceLastProbeRtt_, sampleMinRtt);
  // After 10 s without renewal the next sample replaces the minimum even if it is larger, which
  // lets the sender follow a path that became longer. The returned flag is what triggers
  // PROBE_RTT.
  bool expired = minRtt_ != 0 && (now - minRttTimestamp_).count() > kMinRttExpiry;
  if (expired || sampleMinRtt < minRtt_ || minRtt_ == 0) {
    minRtt_ = sampleMinRtt;
    minRttTimestamp_ = now;
    minRttSinceLastProbeRtt_ = kInfiniteRTT;
  }
  return expired;
}

void BbrSender::UpdateRecoveryState(PacketNumber lastAcked, bool hasLosses, bool isRoundStart) {
  // Each new loss moves the end of recovery to the newest packet sent.
  if (hasLosses) endRecoveryAt_ = lastSendPacket_;
  switch (recoveryState_) {
    case RecoveryState::NotInRecovery:
      if (hasLosses) {
        recoveryState_ = RecoveryState::Conservation;
        // Zero tells CalculateRecoveryWindow, later in the same event, to seed the window.
        recoveryWindow_ = 0;
        // Restarts the round here, so Conservation lasts until a packet sent after the loss is
        // acknowledged.
        currentRoundTripEnd_ = lastSendPacket_;
      }
      break;
    case RecoveryState::Conservation:
      if (isRoundStart) recoveryState_ = RecoveryState::Growth;
      // Falling through lets one event go from Conservation through Growth to the end of recovery,
      // if it has no losses and acknowledges a packet past endRecoveryAt_.
      [[fallthrough]];
    case RecoveryState::Growth:
      if (!hasLosses && lastAcked > endRecoveryAt_) recoveryState_ = RecoveryState::NotInRecovery;
      break;
  }
}

// Measures how far acknowledgements run ahead of the best bandwidth. At 8 Mbit/s, 10 ms explain
// 10,000 bytes; an epoch that already holds 15,000 and gains 3,000 records 8,000 extra. An epoch
// not ahead of the expected amount is restarted.
void BbrSender::UpdateAckAggregationBytes(MonoTime now, ByteCount newlyAcked) {
  unsigned __int128 expected128 = static_cast<unsigned __int128>(maxBandwidth_.GetBest()) *
                                  static_cast<uint64_t>(std::max<int64_t>((now - aggregationEpochStartTime_).count(), 0)) /
                                  8'000'000'000ULL;
  auto expected = static_cast<ByteCount>(std::min<unsigned __int128>(expected128, std::numeric_limits<int64_t>::max()));
  if (aggregationEpochBytes_ <= expected) {
    aggregationEpochBytes_ = newlyAcked;
    aggregationEpochStartTime_ = now;
    return;
  }
  aggregationEpochBytes_ += newlyAcked;
  maxAckHeight_.Update(aggregationEpochBytes_ - expected, roundTripCount_);
}

void BbrSender::UpdateGainCyclePhase(MonoTime now, ByteCount priorInFlight, bool hasLosses) {
  bool shouldAdvance = (now - lastCycleStart_).count() > MinRttOrDefault();
  // The probing phase lasts until the larger target was really in flight or losses show that the
  // path is full.
  if (pacingGain_ > 1 && !hasLosses && priorInFlight < TargetCongestionWindow(pacingGain_)) shouldAdvance = false;
  // The draining phase ends early once the queue it was meant to remove is gone.
  if (pacingGain_ < 1 && bytesInFlight_ <= TargetCongestionWindow(1)) shouldAdvance = true;
  if (!shouldAdvance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % 8;
  lastCycleStart_ = now;
  pacingGain_ = kBbrPacingGainCycle[cycleCurrentOffset_];
}

// Counts rounds in which the estimate fails to reach 1.25 times the baseline. From 8 Mbit/s, 9
// counts as no gain and 10 resets the count. The baseline stays put on a miss, so slow growth can
// still add up to a gain. App-limited rounds change nothing.
void BbrSender::CheckIfFullBandwidthReached() {
  if (lastSampleIsAppLimited_) return;
  auto target = static_cast<Bandwidth>(kStartupGrowthTarget * static_cast<double>(bandwidthAtLastRound_));
  Bandwidth estimate = BandwidthEstimate();
  if (estimate >= target) {
    bandwidthAtLastRound_ = estimate;
    roundsWithoutBandwidthGain_ = 0;
    return;
  }
  if (++roundsWithoutBandwidthGain_ >= kNumStartupRtts) isAtFullBandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain(MonoTime now) {
  if (mode_ == BbrMode::Startup && isAtFullBandwidth_) {
    mode_ = BbrMode::Drain;
    pacingGain_ = kBbrDrainGain;
    congestionWindowGain_ = kBbrHighGain;
  }
  // Not an else branch: if little is in flight, STARTUP can pass through DRAIN to PROBE_BW in one
  // event.
  if (mode_ == BbrMode::Drain && bytesInFlight_ <= TargetCongestionWindow(1)) EnterProbeBandwidthMode(now);
}

void BbrSender::MaybeEnterOrExitProbeRtt(MonoTime now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != BbrMode::ProbeRtt) {
    mode_ = BbrMode::ProbeRtt;
    pacingGain_ = 1;
    exitProbeRttAt_ = MonoTime{0};
  }
  if (mode_ == BbrMode::ProbeRtt) {
    // Repeated on each event in this mode, so packets sent under the tiny window are marked
    // app-limited and their low rates do not pass for the path's.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_.count() == 0) {
      // The 200 ms start only once the pipe has drained, with 1,280-byte datagrams below 6,400
      // bytes in flight. Zero in exitProbeRttAt_ means still draining.
      if (bytesInFlight_ < MinCongestionWindow() + maxDatagramSize_) {
        exitProbeRttAt_ = now + std::chrono::nanoseconds{kProbeRttTime};
        probeRttRoundPassed_ = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed_ = true;
      // Both the time and a full round must pass, so a path with an RTT above 200 ms still gets a
      // sample at the low level.
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Renews the current minimum, otherwise it could expire again at once.
        minRttTimestamp_ = now;
        if (isAtFullBandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          EnterStartupMode();
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void BbrSender::CalculateCongestionWindow(ByteCount bytesAcked) {
  if (mode_ == BbrMode::ProbeRtt) return;
  ByteCount target = TargetCongestionWindow(congestionWindowGain_);
  // At full bandwidth the window grows by what was acknowledged but drops to the target at once.
  // Before that it only grows, and it does so regardless of the target until the initial window's
  // worth of bytes is acknowledged.
  if (isAtFullBandwidth_) {
    // Compared by subtraction because the target may already be the largest value, where adding
    // would overflow.
    target = target > std::numeric_limits<ByteCount>::max() - maxAckHeight_.GetBest()
                 ? std::numeric_limits<ByteCount>::max()
                 : target + maxAckHeight_.GetBest();
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    congestionWindow_ += bytesAcked;
  }
  congestionWindow_ = std::max(congestionWindow_, MinCongestionWindow());
  congestionWindow_ = std::min(congestionWindow_, kBbrMaxWindowPackets * maxDatagramSize_);
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost) {
  if (recoveryState_ == RecoveryState::NotInRecovery) return;
  if (recoveryWindow_ == 0) {
    // With 50,000 bytes in flight before the event, 1,280 acknowledged and 1,280 lost, 47,440
    // remain and the window becomes 48,720: room for one packet to replace the one delivered.
    recoveryWindow_ = std::max(bytesInFlight_ + bytesAcked, MinCongestionWindow());
    return;
  }
  if (recoveryWindow_ >= bytesLost) {
    recoveryWindow_ -= bytesLost;
  } else {
    recoveryWindow_ = maxDatagramSize_;
  }
  if (recoveryState_ == RecoveryState::Growth) recoveryWindow_ += bytesAcked;
  // Never below what is in flight plus what was just acknowledged, so losses cannot stop the
  // sender from replacing delivered packets.
  recoveryWindow_ = std::max({recoveryWindow_, bytesInFlight_ + bytesAcked, MinCongestionWindow()});
}

void BbrSender::EnterStartupMode() {
  mode_ = BbrMode::Startup;
  pacingGain_ = kBbrHighGain;
  congestionWindowGain_ = kBbrHighGain;
}

void BbrSender::EnterProbeBandwidthMode(MonoTime now) {
  mode_ = BbrMode::ProbeBw;
  congestionWindowGain_ = kBbrCwndGainConst;
  // Draws 0 to 6 and moves 1 to 6 up by one, so the cycle starts at any phase except offset 1, the
  // 0.75 draining phase.
  cycleCurrentOffset_ = static_cast<int>(random_() % 7);
  if (cycleCurrentOffset_ != 0) ++cycleCurrentOffset_;
  lastCycleStart_ = now;
  pacingGain_ = kBbrPacingGainCycle[cycleCurrentOffset_];
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) {
    log::Errorln("congestion BUG: decreased max datagram size from {} to {}", maxDatagramSize_, size);
    return;
  }
  // Must run before maxDatagramSize_ changes, because MinCongestionWindow uses the old size. A
  // window at the minimum stays at the minimum: 5,120 bytes become 5,600 when datagrams grow from
  // 1,280 to 1,400.
  if (congestionWindow_ == MinCongestionWindow()) congestionWindow_ = kBbrMinWindowPackets * size;
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace lunvo::transport::quic::congestion::v1
