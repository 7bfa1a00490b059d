/*
 * Spaces out sends with a byte budget that refills over time at 5/4 of the estimated bandwidth, up
 * to a burst limit. Sending settles the refill up to that moment and subtracts the packet; the
 * wait time is then derived from what is left.
 */
#include "transport/tuic/congestion/pacer.h"

#include <algorithm>
#include <cmath>

namespace lunvo::transport::tuic::congestion {
namespace {

constexpr int64_t kMaxBurstPacingDelay = 2'000'000;  // ns of sending per burst
constexpr int64_t kMinPacingDelay = 1'000'000;       // 1 ms

}  // namespace

Pacer::Pacer(std::function<Bandwidth()> estimate) : estimate_(std::move(estimate)) {
  budgetAtLastSent_ = MaxBurstSize();
}

uint64_t Pacer::AdjustedBandwidth() const { return estimate_() / 8 * 5 / 4; }

ByteCount Pacer::MaxBurstSize() const {
  // Ten datagrams remain available at low rates: at 512,000 bytes/s, 2 ms allow just 1,024 bytes,
  // so the floor of 12,800 applies for 1280-byte datagrams.
  ByteCount floor = 10 * maxDatagramSize_;
  if (estimate_() == kInfiniteBandwidth) return floor;
  unsigned __int128 burst = static_cast<unsigned __int128>(AdjustedBandwidth()) * kMaxBurstPacingDelay / 1'000'000'000;
  if (burst > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return std::max(static_cast<ByteCount>(burst), floor);
}

ByteCount Pacer::Budget(MonoTime now) const {
  ByteCount burst = MaxBurstSize();
  if (lastSentTime_.count() == 0) return burst;
  int64_t elapsed = (now - lastSentTime_).count();
  // A clock that has not advanced adds nothing, and a negative interval must not reach the
  // unsigned conversion below.
  if (elapsed <= 0) return std::min(budgetAtLastSent_, burst);
  unsigned __int128 refill = static_cast<unsigned __int128>(AdjustedBandwidth()) * static_cast<uint64_t>(elapsed) / 1'000'000'000;
  unsigned __int128 sum = refill + static_cast<unsigned __int128>(std::max<ByteCount>(budgetAtLastSent_, 0));
  if (sum >= static_cast<unsigned __int128>(burst)) return burst;
  return static_cast<ByteCount>(sum);
}

void Pacer::SentPacket(MonoTime sentTime, ByteCount bytes) {
  ByteCount budget = Budget(sentTime);
  // Overspending stops at zero and is not carried forward as debt.
  budgetAtLastSent_ = bytes > budget ? 0 : budget - bytes;
  lastSentTime_ = sentTime;
}

MonoTime Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return MonoTime{0};
  double delay = std::ceil(static_cast<double>(maxDatagramSize_ - budgetAtLastSent_) * 1e9 /
                           static_cast<double>(AdjustedBandwidth()));
  // Limiting the value before the cast keeps a huge or infinite delay, as from a zero bandwidth,
  // within int64_t range. An empty budget at 512,000 bytes/s waits 2.5 ms for 1280 bytes.
  int64_t d = delay >= 1e18 ? int64_t{1'000'000'000'000'000'000} : static_cast<int64_t>(delay);
  return lastSentTime_ + MonoTime{std::max(d, kMinPacingDelay)};
}

}  // namespace lunvo::transport::tuic::congestion
