#pragma once
// Brutal: holds a fixed target send rate and, when packets get lost, sends more so that the rate
// that arrives stays at the target (at most 1 / 0.8 of it). It never backs off on loss.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>

#include "transport/quic/congestion.h"
#include "transport/quic/congestion/pacer.h"

namespace lunvo::transport::quic::congestion::brutal {
namespace qcc = ::lunvo::transport::quic;


using qcc::ByteCount;
using qcc::MonoTime;

inline constexpr ByteCount kInitialMaxDatagramSize = 1252;
inline constexpr ByteCount kNoSampleWindow = 10240;
inline constexpr int kAckRateSlots = 5;
inline constexpr uint64_t kMinSampleCount = 50;
inline constexpr double kMinAckRate = 0.8;

// Brutal's pacing: bursts of 2 ms of sending at the pacing rate (bytes per second), 1252-byte
// datagrams until the path says otherwise, and an overdraft at a zero rate waits 2^62 ns.
inline constexpr congestion::PacerParams kPacerParams{std::chrono::nanoseconds{2'000'000}, kInitialMaxDatagramSize,
                                                      std::chrono::nanoseconds{std::numeric_limits<int64_t>::max() / 2}};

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
  const congestion::Pacer& Pacer() const { return pacer_; }

 private:
  struct PktInfo {
    int64_t Timestamp = 0;
    uint64_t AckCount = 0;
    uint64_t LossCount = 0;
  };

  const qcc::RTTStatsProvider* rttStats_ = nullptr;
  ByteCount bps_;
  ByteCount maxDatagramSize_ = kInitialMaxDatagramSize;
  congestion::Pacer pacer_;
  std::array<PktInfo, kAckRateSlots> pktInfoSlots_{};
  double ackRate_ = 1.0;
};

}  // namespace lunvo::transport::quic::congestion::brutal
