/*
 * Implements pacing as a budget in bytes that refills at the current bandwidth and is capped at
 * one burst. SentPacket charges each packet and stores the remainder with its time; Budget and
 * TimeUntilSend work from that pair. Products use 128 bits because rate times nanoseconds can
 * overflow 64.
 */
#include "transport/tuic/congestion_v2/pacer.h"

#include <algorithm>

namespace lunvo::transport::tuic::congestion_v2 {
namespace {

constexpr uint64_t kBurstNanos = 4'000'000;
constexpr int64_t kMinPacingDelay = 1'000'000;
constexpr ByteCount kBudgetOverflow = (int64_t{1} << 62) - 1;

}  // namespace

ByteCount Pacer::MaxBurstSize() const {
  unsigned __int128 burst = static_cast<unsigned __int128>(bandwidth_()) * kBurstNanos / 1'000'000'000;
  ByteCount b = burst > static_cast<unsigned __int128>(kBudgetOverflow) ? kBudgetOverflow : static_cast<ByteCount>(burst);
  // Ten 1280-byte datagrams win below 3.2 MB/s; at 10 MB/s the burst is 40,000 bytes.
  return std::max(b, 10 * maxDatagramSize_);
}

ByteCount Pacer::Budget(MonoTime now) const {
  ByteCount burst = MaxBurstSize();
  if (lastSentTime_.count() == 0) return burst;
  // A negative elapsed time would wrap to a huge refill when cast to unsigned.
  int64_t elapsed = std::max<int64_t>((now - lastSentTime_).count(), 0);
  unsigned __int128 sum = static_cast<unsigned __int128>(bandwidth_()) * static_cast<uint64_t>(elapsed) / 1'000'000'000 +
                          static_cast<unsigned __int128>(std::max<ByteCount>(budgetAtLastSent_, 0));
  ByteCount budget = sum > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())
                         ? kBudgetOverflow
                         : static_cast<ByteCount>(sum);
  return std::min(budget, burst);
}

void Pacer::SentPacket(MonoTime sentTime, ByteCount bytes) {
  ByteCount budget = Budget(sentTime);
  // An oversized packet leaves zero, not a debt.
  budgetAtLastSent_ = bytes > budget ? 0 : budget - bytes;
  lastSentTime_ = sentTime;
}

MonoTime Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return MonoTime{0};
  uint64_t w = std::max<uint64_t>(bandwidth_(), 1);
  unsigned __int128 num = static_cast<unsigned __int128>(maxDatagramSize_ - budgetAtLastSent_) * 1'000'000'000;
  // Rounds up so the wait covers the whole shortfall. At 10 MB/s, 1280 bytes take 128,000 ns,
  // which the floor raises to 1 ms.
  auto delay = static_cast<int64_t>((num + w - 1) / w);
  return lastSentTime_ + MonoTime{std::max(delay, kMinPacingDelay)};
}

}  // namespace lunvo::transport::tuic::congestion_v2
