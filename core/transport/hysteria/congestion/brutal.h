#pragma once
// Brutal: holds a fixed target send rate and, when packets get lost, sends more so that the rate
// that arrives stays at the target (at most 1 / 0.8 of it). It never backs off on loss.

#include <array>
#include <cstdint>
#include <functional>

#include "transport/tuic/common/congestion.h"

namespace lunvo::transport::hysteria::congestion {
namespace qcc = ::lunvo::transport::tuic::common;


using qcc::ByteCount;
using qcc::MonoTime;

inline constexpr ByteCount kInitialMaxDatagramSize = 1252;
inline constexpr ByteCount kNoSampleWindow = 10240;
inline constexpr int kAckRateSlots = 5;
inline constexpr uint64_t kMinSampleCount = 50;
inline constexpr double kMinAckRate = 0.8;

// Spaces packets so that the rate stays at the bandwidth function's value (bytes per second),
// with bursts of up to two milliseconds of sending or ten datagrams.
class BrutalPacer {
 public:
  explicit BrutalPacer(std::function<int64_t()> bandwidth);
  void SentPacket(MonoTime sentTime, ByteCount bytes);
  ByteCount Budget(MonoTime now) const;
  MonoTime TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { maxDatagramSize_ = size; }
  ByteCount MaxBurstSize() const;

 private:
  ByteCount budgetAtLastSent_ = 10 * kInitialMaxDatagramSize;
  ByteCount maxDatagramSize_ = kInitialMaxDatagramSize;
  MonoTime lastSentTime_{0};
  std::function<int64_t()> bandwidth_;
};

class BrutalSender final : public qcc::CongestionControl {
 public:
  explicit BrutalSender(ByteCount bps);

  void SetRTTStatsProvider(const qcc::RTTStatsProvider* provider) override { rttStats_ = provider; }
  MonoTime TimeUntilSend(ByteCount bytesInFlight) override;
  bool HasPacingBudget(MonoTime now) override;
  bool CanSend(ByteCount bytesInFlight) override;
  ByteCount GetCongestionWindow() override;
  void OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, qcc::PacketNumber packetNumber, ByteCount bytes,
                    bool isAckEliciting) override;
  void OnPacketAcked(qcc::PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnCongestionEvent(qcc::PacketNumber, ByteCount, ByteCount) override {}
  void MaybeExitSlowStart() override {}
  void OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime, std::span<const qcc::AckedPacketInfo> acked,
                           std::span<const qcc::LostPacketInfo> lost) override;
  void SetMaxDatagramSize(ByteCount size) override;

  double AckRate() const { return ackRate_; }
  // bps / ackRate in whole bytes per second: the pacing rate.
  int64_t PacingBandwidth() const;
  const BrutalPacer& Pacer() const { return pacer_; }

 private:
  struct PktInfo {
    int64_t Timestamp = 0;
    uint64_t AckCount = 0;
    uint64_t LossCount = 0;
  };

  const qcc::RTTStatsProvider* rttStats_ = nullptr;
  ByteCount bps_;
  ByteCount maxDatagramSize_ = kInitialMaxDatagramSize;
  BrutalPacer pacer_;
  std::array<PktInfo, kAckRateSlots> pktInfoSlots_{};
  double ackRate_ = 1.0;
};

}  // namespace lunvo::transport::hysteria::congestion
