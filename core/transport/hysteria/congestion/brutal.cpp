/*
 * Sends at a configured rate and raises it to make up for loss, instead of slowing down. Acks and
 * losses are counted in one-second slots and give ackRate_; both the pacing bandwidth and the
 * congestion window are divided by it. The pacer is a token bucket that asks for the bandwidth on
 * each calculation, so a new ackRate_ takes effect at once. Each sent packet must be reported
 * through OnPacketSent, or the bucket never drains.
 */
#include "transport/hysteria/congestion/brutal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lunvo::transport::hysteria::congestion {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMaxBurstPacingDelayMultiplier = 2'000'000;  // 2 ms of sending
constexpr int64_t kMinPacingDelay = 1'000'000;                  // 1 ms

// bandwidth × nanos / 10^9 in whole bytes, saturating instead of wrapping.
int64_t BytesOver(int64_t bandwidth, int64_t nanos) {
  if (bandwidth <= 0 || nanos <= 0) return 0;
  __int128 v = static_cast<__int128>(bandwidth) * nanos / kNanosPerSecond;
  // The product is formed in 128 bits, so the limit can be tested before narrowing.
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

}  // namespace

BrutalPacer::BrutalPacer(std::function<int64_t()> bandwidth) : bandwidth_(std::move(bandwidth)) {}

ByteCount BrutalPacer::MaxBurstSize() const {
  // At 1,000,000 bytes per second, 2 ms allow 2,000 bytes, so with 1,200-byte datagrams the floor
  // of 12,000 applies. At 10,000,000 the 20,000 bytes win.
  return std::max(BytesOver(bandwidth_(), kMaxBurstPacingDelayMultiplier), 10 * maxDatagramSize_);
}

ByteCount BrutalPacer::Budget(MonoTime now) const {
  ByteCount burst = MaxBurstSize();
  // A zero time means nothing has been sent yet, and the bucket starts full.
  if (lastSentTime_.count() == 0) return burst;
  int64_t refill = BytesOver(bandwidth_(), (now - lastSentTime_).count());
  // Compared by subtraction because refill may be saturated, and adding to it would overflow.
  if (refill >= burst - budgetAtLastSent_) return burst;
  return std::min(budgetAtLastSent_ + refill, burst);
}

void BrutalPacer::SentPacket(MonoTime sentTime, ByteCount bytes) {
  // The refill depends on the previous send time, so it must be worked out before the two fields
  // change.
  ByteCount budget = Budget(sentTime);
  budgetAtLastSent_ = bytes > budget ? 0 : budget - bytes;
  lastSentTime_ = sentTime;
}

MonoTime BrutalPacer::TimeUntilSend() const {
  // Zero means send now; otherwise the result is a point in time, not a delay.
  if (budgetAtLastSent_ >= maxDatagramSize_) return MonoTime{0};
  double bw = static_cast<double>(bandwidth_());
  double delay = std::ceil(static_cast<double>(maxDatagramSize_ - budgetAtLastSent_) * 1e9 / bw);
  // With zero bandwidth the delay is infinite. The cap avoids an undefined cast, and half the
  // maximum leaves room to add lastSentTime_.
  int64_t d = delay >= 9e18 ? std::numeric_limits<int64_t>::max() / 2 : static_cast<int64_t>(delay);
  // At 1,000,000 bytes per second, 500 missing bytes take 0.5 ms, which is raised to 1 ms.
  return lastSentTime_ + MonoTime{std::max(d, kMinPacingDelay)};
}

// The pacer's callback holds this, so the sender must stay at the same address while the pacer is
// in use.
BrutalSender::BrutalSender(ByteCount bps) : bps_(bps), pacer_([this] { return PacingBandwidth(); }) {}

int64_t BrutalSender::PacingBandwidth() const {
  // With ackRate_ 0.8, a target of 1,000,000 is sent as 1,250,000, of which about 1,000,000
  // arrive.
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
  // One and a half round trips of data: 1,000,000 bytes per second at 100 ms give 150,000 bytes,
  // or about 187,500 when ackRate_ is 0.8.
  return static_cast<ByteCount>(1.5 * (seconds * static_cast<double>(bps_)) / ackRate_);
}

void BrutalSender::OnPacketSent(MonoTime sentTime, ByteCount, qcc::PacketNumber, ByteCount bytes, bool) {
  pacer_.SentPacket(sentTime, bytes);
}

void BrutalSender::OnCongestionEventEx(ByteCount, MonoTime eventTime, std::span<const qcc::AckedPacketInfo> acked,
                                       std::span<const qcc::LostPacketInfo> lost) {
  int64_t s = eventTime.count() / kNanosPerSecond;
  PktInfo& slot = pktInfoSlots_[static_cast<size_t>(s % kAckRateSlots)];
  // Slots are reused in a ring, so a different second in the slot means old counts, which are
  // replaced rather than added to.
  if (slot.Timestamp == s) {
    slot.LossCount += lost.size();
    slot.AckCount += acked.size();
  } else {
    slot = PktInfo{s, acked.size(), lost.size()};
  }
  uint64_t ackSum = 0;
  uint64_t lossSum = 0;
  for (const PktInfo& info : pktInfoSlots_) {
    // A slot not written for a while keeps its old counts and must be left out.
    if (info.Timestamp < s - kAckRateSlots) continue;
    ackSum += info.AckCount;
    lossSum += info.LossCount;
  }
  if (ackSum + lossSum < kMinSampleCount) {
    // Too few packets to judge loss by, so none is assumed.
    ackRate_ = 1.0;
    return;
  }
  // 80 acked and 20 lost give 0.8. The floor limits how far heavy loss can raise the sending rate.
  ackRate_ = std::max(static_cast<double>(ackSum) / static_cast<double>(ackSum + lossSum), kMinAckRate);
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  // HasPacingBudget compares this size with the pacer's budget, so both copies have to change
  // together.
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace lunvo::transport::hysteria::congestion
