/*
 * Controls how much and how fast a connection sends from a model of the path: the highest recent
 * bandwidth and the lowest recent RTT. Each congestion event first feeds the sampler and the two
 * estimates, then moves the mode machine (startup, drain, bandwidth probing, RTT probing), and
 * only then derives the pacing rate and the windows from the gains the mode has set. Recovery runs
 * beside the modes and merely caps the congestion window. The pacer reads the rate back through a
 * callback, so a rate change takes effect without telling it.
 */
#include "transport/quic/congestion/v2/bbr_sender.h"

#include <algorithm>
#include <random>

#include "log/log.h"

namespace lunvo::transport::quic::congestion::v2 {
namespace {

constexpr int64_t kDefaultMinRtt = 100'000'000;   // 100 ms while no minimum RTT is known
constexpr int64_t kMinRttExpiry = 10'000'000'000;  // 10 s
constexpr int64_t kProbeRttTime = 200'000'000;     // 200 ms
constexpr ByteCount kProbeRttInflightMargin = 1452;
// Startup goes on while the bandwidth grows by at least a quarter per round.
constexpr double kStartupGrowthTarget = 1.25;
constexpr int64_t kStartupLossEvents = 8;
constexpr double kStartupLossShare = 0.02;
// The profile sender's pacing: bursts of 4 ms of sending, 1280-byte datagrams until the path
// says otherwise.
constexpr PacerParams kPacerParams{std::chrono::nanoseconds{4'000'000}, 1280, std::nullopt};
// Floor that keeps the pacer sending when the estimate is tiny.
constexpr uint64_t kMinPacerBandwidth = 65'536;  // bytes per second
constexpr ByteCount kMinWindowPackets = 4;

// One engine per thread, so senders on different threads need no lock.
uint64_t ProcessRandom() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine() % 10'000;
}

Bandwidth Scale(double gain, Bandwidth bw) { return static_cast<Bandwidth>(gain * static_cast<double>(bw)); }

}  // namespace

// The pacer's callback captures this, so the sender must stay at one address for as long as the
// pacer may call it.
BbrSender::BbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
                     ByteCount maxCongestionWindow, std::string profile)
    : pacer_(kPacerParams, [this] { return std::optional<uint64_t>(PacerBandwidth()); }),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxCongestionWindow_(maxCongestionWindow),
      minCongestionWindow_(kMinWindowPackets * initialMaxDatagramSize),
      profile_(std::move(profile)),
      recoveryWindow_(maxCongestionWindow),
      cwndToCalculateMinPacingRate_(initialCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      random_(ProcessRandom) {
  // The profile must be applied first: entering startup copies the high gains it sets.
  ApplyProfile();
  EnterStartupMode();
}

// Overrides gains and options by name. The drain gain is derived last, as the inverse of the final
// high gain: 3.0 gives 1/3, which undoes the queue startup has built.
void BbrSender::ApplyProfile() {
  if (profile_ == "conservative") {
    highGain_ = 2.25;
    highCwndGain_ = 1.75;
    congestionWindowGainConstant_ = 1.75;
    numStartupRtts_ = 2;
    drainToTarget_ = true;
    detectOvershooting_ = true;
    bytesLostMultiplierWhileDetectingOvershooting_ = 1;
    sampler_.EnableOverestimateAvoidance();
    sampler_.AckHeight().SetReduceExtraAckedOnBandwidthIncrease(true);
  } else if (profile_ == "aggressive") {
    highGain_ = 3.0;
    highCwndGain_ = 2.25;
    congestionWindowGainConstant_ = 2.5;
    numStartupRtts_ = 4;
    enableAckAggregationDuringStartup_ = true;
    expireAckAggregationInStartup_ = true;
  }
  // "standard" and any other text keep the defaults.
  drainGain_ = 1 / highGain_;
}

// Zero means unknown: the sender's own minimum comes first, then the connection's statistics, then
// the default, so callers can divide by the result.
int64_t BbrSender::GetMinRtt() const {
  if (minRtt_ != 0) return minRtt_;
  if (rttStats_ != nullptr && rttStats_->MinRTT().count() != 0) return rttStats_->MinRTT().count();
  return kDefaultMinRtt;
}

// Until a rate has been computed, the initial window is spread over the minimum RTT and raised by
// the high gain. 40,960 bytes over 100 ms are 3,276,800 bit/s, and a gain of 3.0 makes it
// 9,830,400.
Bandwidth BbrSender::PacingRate() const {
  if (pacingRate_ != 0) return pacingRate_;
  return Scale(highGain_, BandwidthFromDelta(initialCongestionWindow_, GetMinRtt()));
}

// The factor 0.125 turns bits into the bytes per second the pacer expects.
uint64_t BbrSender::PacerBandwidth() const {
  return std::max<uint64_t>(static_cast<uint64_t>(static_cast<double>(PacingRate()) * 0.125), kMinPacerBandwidth);
}

// Probing the RTT overrides everything with the minimum window, since the queue has to drain; in
// recovery the smaller of the two windows counts.
ByteCount BbrSender::GetCongestionWindow() {
  if (mode_ == BbrMode::ProbeRtt) return minCongestionWindow_;
  if (recoveryState_ == RecoveryState::NotInRecovery) return congestionWindow_;
  return std::min(congestionWindow_, recoveryWindow_);
}

// The gain times the bandwidth-delay product: 8 Mbit/s and 100 ms hold 100,000 bytes, so a gain of
// 2 gives 200,000. Without a bandwidth estimate the product is 0 and the initial window takes its
// place.
ByteCount BbrSender::TargetCongestionWindow(double gain) const {
  ByteCount bdp = BytesOver(maxBandwidth_.GetBest(), GetMinRtt());
  auto window = static_cast<ByteCount>(gain * static_cast<double>(bdp));
  if (window == 0) window = static_cast<ByteCount>(gain * static_cast<double>(initialCongestionWindow_));
  return std::max(window, minCongestionWindow_);
}

void BbrSender::OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                             bool isAckEliciting) {
  pacer_.SentPacket(sentTime, bytes);
  lastSentPacket_ = packetNumber;
  bytesInFlight_ = bytesInFlight;
  // The count excludes the packet being sent, so zero means that sending resumes after an idle
  // period.
  if (bytesInFlight == 0) exitingQuiescence_ = true;
  sampler_.OnPacketSent(sentTime, packetNumber, bytes, bytesInFlight, isAckEliciting);
}

void BbrSender::OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime,
                                    std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  // Taken before the sampler runs; the differences afterwards are what this event really added.
  ByteCount totalBytesAckedBefore = sampler_.TotalBytesAcked();
  ByteCount totalBytesLostBefore = sampler_.TotalBytesLost();
  // Less in flight than the path can hold means the application, not the network, set the rate.
  if (priorInFlight < TargetCongestionWindow(1)) sampler_.OnAppLimited();

  ByteCount listed = 0;
  for (const auto& p : acked) listed += p.BytesAcked;
  for (const auto& p : lost) listed += p.BytesLost;
  bytesInFlight_ = priorInFlight - listed;

  bool hasLosses = !lost.empty();
  bool isRoundStart = false;
  bool minRttExpired = false;
  if (!acked.empty()) {
    // Takes the last entry for the highest acknowledged number, so the list must be in ascending
    // order.
    PacketNumber lastAcked = acked.back().PacketNumber;
    // Comes before the sampler call because the new round number stamps this event's filter
    // entries, and recovery needs to know whether a round began.
    isRoundStart = UpdateRoundTripCounter(lastAcked);
    UpdateRecoveryState(lastAcked, hasLosses, isRoundStart);
  }
  CongestionEventSample sample = sampler_.OnCongestionEvent(eventTime, acked, lost, maxBandwidth_.GetBest(),
                                                            kInfiniteBandwidth, roundTripCount_);
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
    if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
  }
  ByteCount bytesAcked = sampler_.TotalBytesAcked() - totalBytesAckedBefore;
  ByteCount bytesLost = sampler_.TotalBytesLost() - totalBytesLostBefore;
  // An app-limited sample can understate the path, so it may raise the maximum but never enters
  // the filter with a lower value.
  if (bytesAcked > 0 && (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth_.GetBest())) {
    maxBandwidth_.Update(sample.sampleMaxBandwidth, roundTripCount_);
  }
  if (sample.sampleRtt != kInfiniteRTT) minRttExpired = MaybeUpdateMinRtt(eventTime, sample.sampleRtt);
  if (hasLosses) {
    ++numLossEventsInRound_;
    bytesLostInRound_ += bytesLost;
  }
  if (mode_ == BbrMode::ProbeBw) UpdateGainCyclePhase(eventTime, priorInFlight, hasLosses);
  // Runs once per round, and before the loss counters are cleared at the end, so it sees the
  // losses of the round just finished.
  if (isRoundStart && !isAtFullBandwidth_) CheckIfFullBandwidthReached(sample.lastPacketSendState);
  MaybeExitStartupOrDrain(eventTime);
  MaybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);
  // The rate and the windows use the gains chosen above, so these three calls must follow the mode
  // changes.
  CalculatePacingRate(bytesLost);
  CalculateCongestionWindow(bytesAcked, sample.extraAcked);
  CalculateRecoveryWindow(bytesAcked, bytesLost);
  // Records below these cutoffs are no longer needed; a later ack of a dropped packet gives no
  // sample.
  if (!acked.empty()) {
    sampler_.RemoveObsoletePackets(acked.back().PacketNumber - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveObsoletePackets(lost.back().PacketNumber + 1);
  }
  if (isRoundStart) {
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

// A round ends when a packet sent after the round's start is acknowledged. With the end at 10 and
// 25 sent last, an ack of 11 starts a round ending at 25; the next one needs an ack of 26 or
// higher.
bool BbrSender::UpdateRoundTripCounter(PacketNumber lastAcked) {
  if (currentRoundTripEnd_ == kInvalidPacketNumber || lastAcked > currentRoundTripEnd_) {
    ++roundTripCount_;
    currentRoundTripEnd_ = lastSentPacket_;
    return true;
  }
  return false;
}

void BbrSender::UpdateRecoveryState(PacketNumber lastAcked, bool hasLosses, bool isRoundStart) {
  // Losses in STARTUP count toward its loss exit instead of entering recovery.
  if (!isAtFullBandwidth_) return;
  // Each new loss extends recovery up to the last packet sent so far.
  if (hasLosses) endRecoveryAt_ = lastSentPacket_;
  switch (recoveryState_) {
    case RecoveryState::NotInRecovery:
      if (hasLosses) {
        recoveryState_ = RecoveryState::Conservation;
        // Zero tells CalculateRecoveryWindow to set the window afresh in this same event.
        recoveryWindow_ = 0;
        // Restarts the round so that conservation lasts until a packet sent after the loss is
        // acknowledged.
        currentRoundTripEnd_ = lastSentPacket_;
      }
      break;
    case RecoveryState::Conservation:
      // Falls through so that recovery can also end in the event that would have begun growth.
      if (isRoundStart) recoveryState_ = RecoveryState::Growth;
      [[fallthrough]];
    case RecoveryState::Growth:
      if (!hasLosses && lastAcked > endRecoveryAt_) recoveryState_ = RecoveryState::NotInRecovery;
      break;
  }
}

// An expired minimum is replaced even by a larger sample. The returned flag then leads to RTT
// probing, which empties the queue to find the true value.
bool BbrSender::MaybeUpdateMinRtt(MonoTime now, int64_t sampleMinRtt) {
  bool expired = minRtt_ != 0 && (minRttTimestamp_ + std::chrono::nanoseconds{kMinRttExpiry}) < now;
  if (expired || sampleMinRtt < minRtt_ || minRtt_ == 0) {
    minRtt_ = sampleMinRtt;
    minRttTimestamp_ = now;
  }
  return expired;
}

void BbrSender::UpdateGainCyclePhase(MonoTime now, ByteCount priorInFlight, bool hasLosses) {
  // By default a phase lasts one minimum RTT; the next two lines prolong or shorten it.
  bool shouldAdvance = (now - lastCycleStart_).count() > GetMinRtt();
  // A probing phase must really fill the pipe: it holds until there is a loss or the raised target
  // was in flight.
  if (pacingGain_ > 1 && !hasLosses && priorInFlight < TargetCongestionWindow(pacingGain_)) shouldAdvance = false;
  // A draining phase may end early once the excess is gone.
  if (pacingGain_ < 1 && bytesInFlight_ <= TargetCongestionWindow(1)) shouldAdvance = true;
  if (!shouldAdvance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % 8;
  lastCycleStart_ = now;
  // With drain to target the draining gain holds until in-flight bytes are down to the target.
  if (drainToTarget_ && pacingGain_ < 1 && kPacingGainCycle[cycleCurrentOffset_] == 1 &&
      bytesInFlight_ > TargetCongestionWindow(1)) {
    return;
  }
  pacingGain_ = kPacingGainCycle[cycleCurrentOffset_];
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& lastPacketSendState) {
  // App-limited rounds neither count as stalled nor reset the count, as they say nothing about the
  // path's limit.
  if (lastSampleIsAppLimited_) return;
  // With 10 Mbit/s at the last growth the target is 12.5: reaching 13 resets the count, while 12
  // adds a round without gain.
  auto target = static_cast<Bandwidth>(kStartupGrowthTarget * static_cast<double>(bandwidthAtLastRound_));
  if (maxBandwidth_.GetBest() >= target) {
    bandwidthAtLastRound_ = maxBandwidth_.GetBest();
    roundsWithoutBandwidthGain_ = 0;
    if (expireAckAggregationInStartup_) sampler_.AckHeight().Reset(ExtraAckedEvent{}, roundTripCount_);
    return;
  }
  ++roundsWithoutBandwidthGain_;
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_ || ShouldExitStartupDueToLoss(lastPacketSendState)) {
    isAtFullBandwidth_ = true;
  }
}

// Needs both enough loss events in the round and a share above 2 percent: with 100,000 bytes in
// flight at sending, more than 2,000 must be lost.
bool BbrSender::ShouldExitStartupDueToLoss(const SendTimeState& lastPacketSendState) const {
  if (numLossEventsInRound_ < kStartupLossEvents || !lastPacketSendState.isValid) return false;
  ByteCount inflightAtSend = lastPacketSendState.bytesInFlight;
  return inflightAtSend > 0 && bytesLostInRound_ > 0 &&
         static_cast<double>(bytesLostInRound_) > static_cast<double>(inflightAtSend) * kStartupLossShare;
}

void BbrSender::MaybeExitStartupOrDrain(MonoTime now) {
  if (mode_ == BbrMode::Startup && isAtFullBandwidth_) {
    mode_ = BbrMode::Drain;
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
  }
  // Tested in the same event as the step above, so startup can pass straight through drain if
  // little is in flight.
  if (mode_ == BbrMode::Drain && bytesInFlight_ <= TargetCongestionWindow(1)) EnterProbeBandwidthMode(now);
}

void BbrSender::MaybeEnterOrExitProbeRtt(MonoTime now, bool isRoundStart, bool minRttExpired) {
  // The first event after an idle period is exempt, even when the minimum has expired.
  if (minRttExpired && !exitingQuiescence_ && mode_ != BbrMode::ProbeRtt) {
    mode_ = BbrMode::ProbeRtt;
    pacingGain_ = 1;
    // Zero means the exit time is not set yet; the clock starts only after in-flight data has
    // shrunk.
    exitProbeRttAt_ = MonoTime{0};
  }
  if (mode_ == BbrMode::ProbeRtt) {
    // Repeated on each event, so low-rate samples taken here cannot pull the bandwidth estimate
    // down.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_.count() == 0) {
      if (bytesInFlight_ < minCongestionWindow_ + kProbeRttInflightMargin) {
        exitProbeRttAt_ = now + std::chrono::nanoseconds{kProbeRttTime};
        probeRttRoundPassed_ = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed_ = true;
      // Both the 200 ms and a full round must have passed, so that on long paths at least one RTT
      // is measured with the small window.
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Renews the minimum's age; otherwise the next sample could expire it again and return
        // here at once.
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

void BbrSender::CalculatePacingRate(ByteCount bytesLost) {
  // Without an estimate the target would be 0, so the rate stays as it is.
  if (maxBandwidth_.GetBest() == 0) return;
  Bandwidth target = Scale(pacingGain_, maxBandwidth_.GetBest());
  // After startup the rate follows the target both up and down.
  if (isAtFullBandwidth_) {
    pacingRate_ = target;
    return;
  }
  // The first startup rate comes from the initial window and the measured RTT, without the high
  // gain.
  if (pacingRate_ == 0 && rttStats_ != nullptr && rttStats_->MinRTT().count() != 0) {
    pacingRate_ = BandwidthFromDelta(initialCongestionWindow_, rttStats_->MinRTT().count());
    return;
  }
  if (detectOvershooting_) {
    bytesLostWhileDetectingOvershooting_ += bytesLost;
    // The one case where the rate may fall during startup: it exceeds the target and data was
    // lost. It drops no lower than the window floor over the minimum RTT, and the check then turns
    // itself off.
    if (pacingRate_ > target && bytesLostWhileDetectingOvershooting_ > 0 &&
        (hasNoAppLimitedSample_ ||
         bytesLostWhileDetectingOvershooting_ * bytesLostMultiplierWhileDetectingOvershooting_ >
             initialCongestionWindow_)) {
      pacingRate_ = std::max(target, BandwidthFromDelta(cwndToCalculateMinPacingRate_, GetMinRtt()));
      bytesLostWhileDetectingOvershooting_ = 0;
      detectOvershooting_ = false;
    }
  }
  // Otherwise the startup rate only rises, so one weak sample cannot slow the search.
  pacingRate_ = std::max(pacingRate_, target);
}

void BbrSender::CalculateCongestionWindow(ByteCount bytesAcked, ByteCount extraAcked) {
  if (mode_ == BbrMode::ProbeRtt) return;
  ByteCount target = TargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) {
    // Room for ack bursts: without it the window could run dry while acks are held back.
    target += sampler_.AckHeight().Get();
  } else if (enableAckAggregationDuringStartup_) {
    target += extraAcked;
  }
  if (isAtFullBandwidth_) {
    // Growth is limited to the bytes acknowledged, but a lower target applies at once. From 50,000
    // with 3,000 acknowledged, a target of 60,000 gives 53,000 and one of 45,000 gives 45,000.
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    congestionWindow_ += bytesAcked;
  }
  // The inner maximum keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, std::max(minCongestionWindow_, maxCongestionWindow_));
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost) {
  if (recoveryState_ == RecoveryState::NotInRecovery) return;
  if (recoveryWindow_ == 0) {
    // Recovery starts from what is in flight plus what was just acknowledged, so sending continues
    // one for one.
    recoveryWindow_ = std::max(bytesInFlight_ + bytesAcked, minCongestionWindow_);
    return;
  }
  // Guards against a negative window when more was lost than it holds.
  if (recoveryWindow_ >= bytesLost) {
    recoveryWindow_ -= bytesLost;
  } else {
    recoveryWindow_ = maxDatagramSize_;
  }
  if (recoveryState_ == RecoveryState::Growth) recoveryWindow_ += bytesAcked;
  // The window always lets the acknowledged bytes be replaced: 20,000 in flight and 3,000
  // acknowledged allow at least 23,000.
  recoveryWindow_ = std::max({recoveryWindow_, bytesInFlight_ + bytesAcked, minCongestionWindow_});
}

void BbrSender::EnterStartupMode() {
  mode_ = BbrMode::Startup;
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
}

void BbrSender::EnterProbeBandwidthMode(MonoTime now) {
  mode_ = BbrMode::ProbeBw;
  congestionWindowGain_ = congestionWindowGainConstant_;
  // The remainder is 0 to 6, and anything but 0 is moved up by one, so the cycle starts at 0 or 2
  // to 7 and never at 1. The random start keeps flows from probing in step.
  cycleCurrentOffset_ = static_cast<int>(random_() % 7);
  if (cycleCurrentOffset_ != 0) ++cycleCurrentOffset_;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGainCycle[cycleCurrentOffset_];
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  // The size may only grow; a smaller one is logged and changes nothing.
  if (size < maxDatagramSize_) {
    log::Errorln("congestion BUG: decreased max datagram size from {} to {}", maxDatagramSize_, size);
    return;
  }
  // Kept from before the rescaling, to recognise below a window that still sits at its minimum or
  // initial value and move it along.
  ByteCount oldMin = minCongestionWindow_;
  ByteCount oldInitial = initialCongestionWindow_;
  // Multiplied before dividing to keep the window in proportion: 40,960 bytes at 1,280 become
  // 44,800 at 1,400, still 32 datagrams.
  initialCongestionWindow_ = initialCongestionWindow_ * size / maxDatagramSize_;
  maxCongestionWindow_ = maxCongestionWindow_ * size / maxDatagramSize_;
  cwndToCalculateMinPacingRate_ = cwndToCalculateMinPacingRate_ * size / maxDatagramSize_;
  minCongestionWindow_ = kMinWindowPackets * size;
  ByteCount cap = std::max(minCongestionWindow_, maxCongestionWindow_);
  if (congestionWindow_ == oldMin) {
    congestionWindow_ = minCongestionWindow_;
  } else if (congestionWindow_ == oldInitial) {
    congestionWindow_ = initialCongestionWindow_;
  } else {
    congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, cap);
  }
  recoveryWindow_ = std::clamp(recoveryWindow_, minCongestionWindow_, cap);
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace lunvo::transport::quic::congestion::v2
