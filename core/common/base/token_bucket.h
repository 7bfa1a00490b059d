#pragma once
// A byte token bucket that may run into debt: it holds at most its capacity, refills at its rate,
// and a take of more than it holds leaves a debt, whose payment at the rate is the wait the take
// returns. A clock that steps back refills nothing. Used to pace the KCP sessions' sending and
// the REALITY fallback's limited directions.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace lunvo {

class TokenBucket {
public:
  // Full at the start. rate is in bytes per second and must be above 0.
  TokenBucket(uint64_t bytesPerSecond, uint64_t capacity, std::chrono::steady_clock::time_point now)
      : rate_(static_cast<double>(bytesPerSecond)), capacity_(static_cast<double>(capacity)), tokens_(capacity_), last_(now) {}
  // A capacity of one second's worth.
  TokenBucket(uint64_t bytesPerSecond, std::chrono::steady_clock::time_point now)
      : TokenBucket(bytesPerSecond, bytesPerSecond, now) {}

  // Takes n bytes at now; the wait until the debt (if any) is paid.
  std::chrono::nanoseconds Take(uint64_t n, std::chrono::steady_clock::time_point now) {
    if (now > last_) {
      tokens_ = std::min(capacity_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
      last_ = now;
    }
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0) return std::chrono::nanoseconds{0};
    return std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / rate_ * 1e9));
  }

private:
  double rate_, capacity_, tokens_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace lunvo
