#include "transport/quic/congestion/brutal/brutal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lunvo::transport::quic::congestion::brutal {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

BrutalSender::BrutalSender(ByteCount bps)
    : bps_(bps), pacer_(kPacerParams, [this] { return std::optional<uint64_t>(std::max<int64_t>(PacingBandwidth(), 0)); }) {}

int64_t BrutalSender::PacingBandwidth() const {
  return static_cast<int64_t>(static_cast<double>(bps_) / ackRate_);
}

MonoTime BrutalSender::TimeUntilSend(ByteCount) { return pacer_.TimeUntilSend(); }

bool BrutalSender::HasPacingBudget(MonoTime now) { return pacer_.Budget(now) >= maxDatagramSize_; }

bool BrutalSender::CanSend(ByteCount bytesInFlight) { return bytesInFlight < GetCongestionWindow(); }

ByteCount BrutalSender::GetCongestionWindow() {
  if (rttStats_ == nullptr) return kNoSampleWindow;
  auto rtt = std::max(rttStats_->LatestRTT(), rttStats_->SmoothedRTT());
  if (rtt.count() <= 0) return kNoSampleWindow;
  int64_t ns = rtt.count();
  double seconds = static_cast<double>(ns / kNanosPerSecond) + static_cast<double>(ns % kNanosPerSecond) / 1e9;
  return static_cast<ByteCount>(1.5 * (seconds * static_cast<double>(bps_)) / ackRate_);
}

void BrutalSender::OnPacketSent(MonoTime sentTime, ByteCount, qcc::PacketNumber, ByteCount bytes, bool) {
  pacer_.SentPacket(sentTime, bytes);
}

void BrutalSender::OnCongestionEventEx(ByteCount, MonoTime eventTime, std::span<const qcc::AckedPacketInfo> acked,
                                       std::span<const qcc::LostPacketInfo> lost) {
  int64_t s = eventTime.count() / kNanosPerSecond;
  PktInfo& slot = pktInfoSlots_[static_cast<size_t>(s % kAckRateSlots)];
  if (slot.Timestamp == s) {
    slot.LossCount += lost.size();
    slot.AckCount += acked.size();
  } else {
    slot = PktInfo{s, acked.size(), lost.size()};
  }
  uint64_t ackSum = 0;
  uint64_t lossSum = 0;
  for (const PktInfo& info : pktInfoSlots_) {
    if (info.Timestamp < s - kAckRateSlots) continue;
    ackSum += info.AckCount;
    lossSum += info.LossCount;
  }
  if (ackSum + lossSum < kMinSampleCount) {
    ackRate_ = 1.0;
    return;
  }
  ackRate_ = std::max(static_cast<double>(ackSum) / static_cast<double>(ackSum + lossSum), kMinAckRate);
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace lunvo::transport::quic::congestion::brutal
