/*
 * Declares a sender whose state changes through the per-packet calls: OnPacketSent, then
 * OnPacketAcked or OnCongestionEvent, with MaybeExitSlowStart applying the delay test separately.
 * Window and threshold together define the phase, so no separate phase flag has to be kept in
 * step.
 */
#pragma once
// The loss-based sender behind "cubic" and "new_reno": slow start by one datagram per
// acknowledged packet until HyStart or a loss, then CUBIC (or, in Reno mode, one datagram per
// window) in congestion avoidance; one cut per window of data on loss.

#include "transport/quic/congestion/pacer.h"
#include "transport/quic/congestion/v1/cubic.h"
#include "transport/quic/congestion/v1/hybrid_slow_start.h"

namespace lunvo::transport::quic::congestion::v1 {

// Far above the maximum window, so a new sender begins in slow start and stays there until a loss
// or the delay test lowers it.
inline constexpr ByteCount kInitialSlowStartThreshold = (int64_t{1} << 62) - 1;
inline constexpr ByteCount kCubicMaxWindowPackets = 20000;
inline constexpr double kRenoBeta = 0.7;

class CubicSender final : public quic::CongestionControl {
 public:
  CubicSender(bool reno, ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
              ByteCount initialMaxCongestionWindow);

  // Only the pointer is kept: the provider must outlive its use here. Until one is set, the
  // bandwidth estimate is infinite and the delay test is skipped.
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override { rttStats_ = provider; }
  MonoTime TimeUntilSend(ByteCount bytesInFlight) override;
  bool HasPacingBudget(MonoTime now) override;
  bool CanSend(ByteCount bytesInFlight) override;
  ByteCount GetCongestionWindow() override { return congestionWindow_; }
  void OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                    bool isAckEliciting) override;
  void OnPacketAcked(PacketNumber packetNumber, ByteCount ackedBytes, ByteCount priorInFlight,
                     MonoTime eventTime) override;
  void OnCongestionEvent(PacketNumber packetNumber, ByteCount lostBytes, ByteCount priorInFlight) override;
  void MaybeExitSlowStart() override;
  // Deliberately empty: batch events leave this sender unchanged, since it reacts to the
  // per-packet callbacks.
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const quic::AckedPacketInfo>,
                           std::span<const quic::LostPacketInfo>) override {}
  void SetMaxDatagramSize(ByteCount size) override;

  Bandwidth BandwidthEstimate() const;
  bool InSlowStart() const { return congestionWindow_ < slowStartThreshold_; }
  bool InRecovery() const;
  ByteCount SlowStartThreshold() const { return slowStartThreshold_; }
  // Follows the datagram size: 25,600,000 bytes at 1280.
  ByteCount MaxCongestionWindow() const { return kCubicMaxWindowPackets * maxDatagramSize_; }
  const Cubic& CubicState() const { return cubic_; }
  const Pacer& PacerState() const { return pacer_; }

 private:
  bool IsCwndLimited(ByteCount bytesInFlight) const;
  void MaybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight, MonoTime eventTime);

  HybridSlowStart hybridSlowStart_;
  // Initialized before pacer_, whose rate callback reads it first and returns early on null,
  // before touching congestionWindow_, which is set later.
  const quic::RTTStatsProvider* rttStats_ = nullptr;
  Cubic cubic_;
  Pacer pacer_;
  bool reno_;
  // In these three -1 means none yet, because 0 is a valid packet number.
  PacketNumber largestSentPacketNumber_ = -1;
  PacketNumber largestAckedPacketNumber_ = -1;
  PacketNumber largestSentAtLastCutback_ = -1;
  ByteCount congestionWindow_;
  ByteCount slowStartThreshold_ = kInitialSlowStartThreshold;
  // Counts packets, not bytes, despite its type; used in Reno mode.
  ByteCount numAckedPackets_ = 0;
  ByteCount initialCongestionWindow_;
  ByteCount initialMaxCongestionWindow_;
  ByteCount maxDatagramSize_;
};

}  // namespace lunvo::transport::quic::congestion::v1
