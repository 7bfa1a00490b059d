/*
 * Declares the sender's modes, gains and state. The stack asks CanSend, HasPacingBudget and
 * TimeUntilSend before sending, reports each packet through OnPacketSent, and delivers
 * acknowledgements and losses together through OnCongestionEventEx, where the state machine
 * advances. Sizes are in bytes, and RTTs held as integers are in nanoseconds. The class has no
 * locking, so its calls must be serialized.
 */
#pragma once
// The first-generation BBR sender ("bbr_ulvi_v1"): STARTUP, DRAIN, PROBE_BW and PROBE_RTT with
// packet-conservation recovery. Its bandwidth estimate is the congestion window per smoothed RTT,
// and its pacer runs at 1.25 times that estimate.

#include <cstdint>
#include <functional>

#include "transport/quic/congestion/pacer.h"
#include "transport/quic/congestion/v1/bandwidth_sampler.h"
#include "transport/quic/congestion/windowed_filter.h"

namespace lunvo::transport::quic::congestion::v1 {

enum class BbrMode { Startup = 0, Drain = 1, ProbeBw = 2, ProbeRtt = 3 };
// Conservation sends about one packet per packet delivered; Growth also adds the acknowledged
// bytes to the recovery window.
enum class RecoveryState { NotInRecovery = 0, Conservation = 1, Growth = 2 };

inline constexpr double kBbrHighGain = 2.77;
inline constexpr double kBbrDrainGain = 1.0 / 2.77;
inline constexpr double kBbrCwndGainConst = 2.0;
// One phase probes for more bandwidth, the next drains the queue this built, and six cruise. The
// gains average 1.
inline constexpr double kBbrPacingGainCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
// With 1,280-byte datagrams the window stays between 5,120 bytes and 12.8 million bytes.
inline constexpr ByteCount kBbrMaxWindowPackets = 10000;
inline constexpr ByteCount kBbrMinWindowPackets = 4;

class BbrSender final : public quic::CongestionControl {
 public:
  BbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow, ByteCount initialMaxCongestionWindow);

  // The provider is not owned and must outlive its use here. Until one is set, BandwidthEstimate
  // is infinite.
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override { rttStats_ = provider; }
  MonoTime TimeUntilSend(ByteCount bytesInFlight) override;
  bool HasPacingBudget(MonoTime now) override;
  bool CanSend(ByteCount bytesInFlight) override;
  ByteCount GetCongestionWindow() override;
  void OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                    bool isAckEliciting) override;
  // The per-packet callbacks do nothing, so a caller that skips OnCongestionEventEx leaves the
  // windows unchanged and the sampler's entries in place.
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void MaybeExitSlowStart() override {}
  void OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override;

  Bandwidth BandwidthEstimate() const;
  BbrMode Mode() const { return mode_; }
  RecoveryState Recovery() const { return recoveryState_; }
  double PacingGain() const { return pacingGain_; }
  double CongestionWindowGain() const { return congestionWindowGain_; }
  int CycleOffset() const { return cycleCurrentOffset_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  std::chrono::nanoseconds MinRtt() const { return std::chrono::nanoseconds{minRtt_}; }
  ByteCount MinCongestionWindow() const { return kBbrMinWindowPackets * maxDatagramSize_; }
  Bandwidth MaxBandwidth() const { return maxBandwidth_.GetBest(); }
  int64_t RoundTripCount() const { return roundTripCount_; }
  const Pacer& PacerState() const { return pacer_; }
  // Replaces the process-wide random source that picks the first gain-cycle phase.
  void SetRandomSource(std::function<uint64_t()> random) { random_ = std::move(random); }

 private:
  int64_t MinRttOrDefault() const;
  ByteCount TargetCongestionWindow(double gain) const;
  bool UpdateRoundTripCounter(PacketNumber lastAcked);
  bool UpdateBandwidthAndMinRtt(MonoTime now, std::span<const quic::AckedPacketInfo> acked);
  void UpdateRecoveryState(PacketNumber lastAcked, bool hasLosses, bool isRoundStart);
  void UpdateAckAggregationBytes(MonoTime now, ByteCount newlyAcked);
  void UpdateGainCyclePhase(MonoTime now, ByteCount priorInFlight, bool hasLosses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(MonoTime now);
  void MaybeEnterOrExitProbeRtt(MonoTime now, bool isRoundStart, bool minRttExpired);
  void CalculateCongestionWindow(ByteCount bytesAcked);
  void CalculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost);
  void EnterStartupMode();
  void EnterProbeBandwidthMode(MonoTime now);

  BbrMode mode_ = BbrMode::Startup;
  const quic::RTTStatsProvider* rttStats_ = nullptr;
  // Refreshed by sends and send queries, and recomputed by each congestion event from its own
  // packets.
  ByteCount bytesInFlight_ = 0;
  BandwidthSampler sampler_;
  int64_t roundTripCount_ = 0;
  PacketNumber lastSendPacket_ = 0;
  // Zero until the first acknowledgement, which therefore opens a round.
  PacketNumber currentRoundTripEnd_ = 0;
  // Both filters are updated with roundTripCount_, so their age is measured in rounds rather than
  // time.
  WindowedFilter<Bandwidth> maxBandwidth_{10};
  WindowedFilter<ByteCount> maxAckHeight_{10};
  MonoTime aggregationEpochStartTime_{0};
  ByteCount aggregationEpochBytes_ = 0;
  // In nanoseconds, with zero for unknown; MinRttOrDefault then supplies 100 ms.
  int64_t minRtt_ = 0;
  MonoTime minRttTimestamp_{0};
  int64_t minRttSinceLastProbeRtt_ = kInfiniteRTT;
  // The window outside recovery and PROBE_RTT; callers should use GetCongestionWindow for the one
  // in force.
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  double pacingGain_ = 1.0;
  double congestionWindowGain_ = 1.0;
  int cycleCurrentOffset_ = 0;
  MonoTime lastCycleStart_{0};
  // Never cleared once set, so after PROBE_RTT the sender returns to PROBE_BW rather than STARTUP.
  bool isAtFullBandwidth_ = false;
  int roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  // Lives from a send out of idle to the end of the next congestion event.
  bool exitingQuiescence_ = false;
  MonoTime exitProbeRttAt_{0};
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  RecoveryState recoveryState_ = RecoveryState::NotInRecovery;
  PacketNumber endRecoveryAt_ = 0;
  // Meaningful only during recovery; entering it discards the value left from before.
  ByteCount recoveryWindow_;
  // Declared before maxDatagramSize_ and therefore built first, so its constructor arguments must
  // not depend on that field.
  Pacer pacer_;
  ByteCount maxDatagramSize_;
  // Called on entry to PROBE_BW, so a replacement must be callable; a fixed source makes the
  // starting phase repeatable in tests.
  std::function<uint64_t()> random_;
};

}  // namespace lunvo::transport::quic::congestion::v1
