#pragma once
// The default BBR sender ("bbr"): STARTUP, DRAIN, PROBE_BW and PROBE_RTT over the delivery-rate
// sampler, with a startup exit on heavy loss, optional drain to target, overshoot detection and
// an ack-aggregation allowance; named profiles set how aggressively it starts.

#include <functional>
#include <string>

#include "transport/quic/congestion/pacer.h"
#include "transport/quic/congestion/v2/bandwidth_sampler.h"

namespace lunvo::transport::quic::congestion::v2 {

enum class BbrMode { Startup = 0, Drain = 1, ProbeBw = 2, ProbeRtt = 3 };
enum class RecoveryState { NotInRecovery = 0, Conservation = 1, Growth = 2 };

inline constexpr double kPacingGainCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

class BbrSender final : public quic::CongestionControl {
 public:
  BbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow, ByteCount maxCongestionWindow,
            std::string profile);

  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override { rttStats_ = provider; }
  MonoTime TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }
  bool HasPacingBudget(MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  void OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                    bool isAckEliciting) override;
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void MaybeExitSlowStart() override {}
  void OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override;

  // Bits per second.
  Bandwidth PacingRate() const;
  // Bytes per second, as the pacer uses it.
  uint64_t PacerBandwidth() const;
  const std::string& Profile() const { return profile_; }
  BbrMode Mode() const { return mode_; }
  RecoveryState Recovery() const { return recoveryState_; }
  double PacingGain() const { return pacingGain_; }
  double CongestionWindowGain() const { return congestionWindowGain_; }
  double HighGain() const { return highGain_; }
  double HighCwndGain() const { return highCwndGain_; }
  double CongestionWindowGainConstant() const { return congestionWindowGainConstant_; }
  double DrainGain() const { return drainGain_; }
  int NumStartupRtts() const { return numStartupRtts_; }
  bool DrainToTarget() const { return drainToTarget_; }
  bool DetectOvershooting() const { return detectOvershooting_; }
  int BytesLostMultiplier() const { return bytesLostMultiplierWhileDetectingOvershooting_; }
  bool AckAggregationDuringStartup() const { return enableAckAggregationDuringStartup_; }
  bool ExpireAckAggregationInStartup() const { return expireAckAggregationInStartup_; }
  bool OverestimateAvoidance() const { return sampler_.OverestimateAvoidance(); }
  int CycleOffset() const { return cycleCurrentOffset_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  Bandwidth MaxBandwidth() const { return maxBandwidth_.GetBest(); }
  ByteCount MinCongestionWindow() const { return minCongestionWindow_; }
  ByteCount InitialCongestionWindow() const { return initialCongestionWindow_; }
  ByteCount MaxCongestionWindow() const { return maxCongestionWindow_; }
  ByteCount BytesInFlight() const { return bytesInFlight_; }
  ByteCount TargetCongestionWindow(double gain) const;
  const Pacer& PacerState() const { return pacer_; }
  const BandwidthSampler& Sampler() const { return sampler_; }
  void SetRandomSource(std::function<uint64_t()> random) { random_ = std::move(random); }

 private:
  void ApplyProfile();
  int64_t GetMinRtt() const;
  bool UpdateRoundTripCounter(PacketNumber lastAcked);
  void UpdateRecoveryState(PacketNumber lastAcked, bool hasLosses, bool isRoundStart);
  bool MaybeUpdateMinRtt(MonoTime now, int64_t sampleMinRtt);
  void UpdateGainCyclePhase(MonoTime now, ByteCount priorInFlight, bool hasLosses);
  void CheckIfFullBandwidthReached(const SendTimeState& lastPacketSendState);
  bool ShouldExitStartupDueToLoss(const SendTimeState& lastPacketSendState) const;
  void MaybeExitStartupOrDrain(MonoTime now);
  void MaybeEnterOrExitProbeRtt(MonoTime now, bool isRoundStart, bool minRttExpired);
  void CalculatePacingRate(ByteCount bytesLost);
  void CalculateCongestionWindow(ByteCount bytesAcked, ByteCount extraAcked);
  void CalculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost);
  void EnterStartupMode();
  void EnterProbeBandwidthMode(MonoTime now);

  const quic::RTTStatsProvider* rttStats_ = nullptr;
  Pacer pacer_;
  BbrMode mode_ = BbrMode::Startup;
  BandwidthSampler sampler_{10};
  int64_t roundTripCount_ = 0;
  PacketNumber lastSentPacket_ = kInvalidPacketNumber;
  PacketNumber currentRoundTripEnd_ = kInvalidPacketNumber;
  int64_t numLossEventsInRound_ = 0;
  ByteCount bytesLostInRound_ = 0;
  WindowedFilter<Bandwidth, MaxFilter<Bandwidth>, EmptyWhen::ZeroSample> maxBandwidth_{10};
  int64_t minRtt_ = 0;
  MonoTime minRttTimestamp_{0};
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  ByteCount maxCongestionWindow_;
  ByteCount minCongestionWindow_;
  std::string profile_;
  double highGain_ = 2.885;
  double highCwndGain_ = 2.0;
  double drainGain_ = 1 / 2.885;
  Bandwidth pacingRate_ = 0;
  double pacingGain_ = 1;
  double congestionWindowGain_ = 1;
  double congestionWindowGainConstant_ = 2.0;
  int numStartupRtts_ = 3;
  int cycleCurrentOffset_ = 0;
  MonoTime lastCycleStart_{0};
  bool isAtFullBandwidth_ = false;
  int roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  MonoTime exitProbeRttAt_{0};
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  RecoveryState recoveryState_ = RecoveryState::NotInRecovery;
  PacketNumber endRecoveryAt_ = kInvalidPacketNumber;
  ByteCount recoveryWindow_;
  bool enableAckAggregationDuringStartup_ = false;
  bool expireAckAggregationInStartup_ = false;
  bool drainToTarget_ = false;
  bool detectOvershooting_ = false;
  int bytesLostMultiplierWhileDetectingOvershooting_ = 2;
  ByteCount bytesLostWhileDetectingOvershooting_ = 0;
  ByteCount cwndToCalculateMinPacingRate_;
  ByteCount maxDatagramSize_;
  ByteCount bytesInFlight_ = 0;
  std::function<uint64_t()> random_;
};

}  // namespace lunvo::transport::quic::congestion::v2
