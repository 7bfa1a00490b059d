#include "transport/quic/congestion/pacer.h"

#include <algorithm>

namespace lunvo::transport::quic::congestion {
namespace {

constexpr int64_t kMinPacingDelay = 1'000'000;  // 1 ms
constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// rate × nanos / 10^9 in whole bytes, saturating at the largest byte count.
ByteCount BytesOver(uint64_t rate, uint64_t nanos) {
  unsigned __int128 v = static_cast<unsigned __int128>(rate) * nanos / kNanosPerSecond;
  if (v > static_cast<unsigned __int128>(std::numeric_limits<ByteCount>::max())) {
    return std::numeric_limits<ByteCount>::max();
  }
  return static_cast<ByteCount>(v);
}

}  // namespace

Pacer::Pacer(PacerParams params, RateFunc rate)
    : params_(params),
      budgetAtLastSent_(10 * params.initialMaxDatagramSize),
      maxDatagramSize_(params.initialMaxDatagramSize),
      rate_(std::move(rate)) {}

ByteCount Pacer::MaxBurstSize() const {
  const ByteCount floor = 10 * maxDatagramSize_;
  const auto rate = rate_();
  if (!rate) return floor;
  return std::max(BytesOver(*rate, static_cast<uint64_t>(params_.maxBurstDelay.count())), floor);
}

ByteCount Pacer::Budget(MonoTime now) const {
  const ByteCount burst = MaxBurstSize();
  if (lastSentTime_.count() == 0) return burst;
  const ByteCount left = std::max<ByteCount>(budgetAtLastSent_, 0);
  const int64_t elapsed = (now - lastSentTime_).count();
  if (elapsed <= 0) return std::min(left, burst);
  const ByteCount refill = BytesOver(RateOrMax(), static_cast<uint64_t>(elapsed));
  if (left >= burst || refill >= burst - left) return burst;
  return left + refill;
}

uint64_t Pacer::RateOrMax() const { return rate_().value_or(std::numeric_limits<uint64_t>::max()); }

void Pacer::SentPacket(MonoTime sentTime, ByteCount bytes) {
  const ByteCount budget = Budget(sentTime);
  budgetAtLastSent_ = bytes > budget ? 0 : budget - bytes;
  lastSentTime_ = sentTime;
}

MonoTime Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return MonoTime{0};
  const uint64_t rate = RateOrMax();
  int64_t delay = 0;
  if (rate == 0 && params_.zeroRateDelay) {
    delay = params_.zeroRateDelay->count();
  } else {
    const uint64_t r = std::max<uint64_t>(rate, 1);
    const unsigned __int128 missing =
        static_cast<unsigned __int128>(maxDatagramSize_ - budgetAtLastSent_) * kNanosPerSecond;
    delay = static_cast<int64_t>((missing + r - 1) / r);  // at most about 2^46 ns at one byte per second
  }
  return lastSentTime_ + MonoTime{std::max(delay, kMinPacingDelay)};
}

}  // namespace lunvo::transport::quic::congestion
