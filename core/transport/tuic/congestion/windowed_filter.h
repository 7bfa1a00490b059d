/*
 * Keeps three estimates in slots that run from best to third best, a later slot never being older
 * than the one before it if callers pass non-decreasing rounds. Update shifts the slots forward
 * when the leader expires, and swaps runners-up that merely copy the leader for newer samples, so
 * that a recent successor is ready by then.
 */
#pragma once
// The best, second-best and third-best samples of the last windowLength round trips: a windowed
// extremum that answers in constant time and ages its estimates by round trips.

#include <array>
#include <cstdint>
#include <functional>

namespace lunvo::transport::tuic::congestion {

template <typename T>
struct MaxFilter {
  bool operator()(const T& a, const T& b) const { return a >= b; }
};

template <typename T, typename Compare = MaxFilter<T>>
class WindowedFilter {
 public:
  struct Estimate {
    T sample{};
    int64_t time = 0;
    bool operator==(const Estimate&) const = default;
  };

  explicit WindowedFilter(int64_t windowLength) : windowLength_(windowLength) {}

  void Update(T sample, int64_t time) {
    Compare better;
    Estimate fresh{sample, time};
    // Time 0 marks an empty filter, so rounds must start at 1. Under MaxFilter a tie also resets,
    // which renews the age of the best.
    if (estimates_[0].time == 0 || better(sample, estimates_[0].sample) ||
        time - estimates_[2].time > windowLength_) {
      Reset(sample, time);
      return;
    }
    if (better(sample, estimates_[1].sample)) {
      estimates_[1] = fresh;
      estimates_[2] = fresh;
    } else if (better(sample, estimates_[2].sample)) {
      estimates_[2] = fresh;
    }
    if (time - estimates_[0].time > windowLength_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = fresh;
      // One more shift is enough: a third estimate older than the window has already led to the
      // reset at the top.
      if (time - estimates_[0].time > windowLength_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (estimates_[1] == estimates_[0] && time - estimates_[1].time > (windowLength_ >> 2)) {
      estimates_[1] = fresh;
      estimates_[2] = fresh;
      return;
    }
    if (estimates_[2] == estimates_[1] && time - estimates_[2].time > (windowLength_ >> 1)) {
      estimates_[2] = fresh;
    }
  }

  void Reset(T sample, int64_t time) { estimates_.fill(Estimate{sample, time}); }

  T GetBest() const { return estimates_[0].sample; }
  T GetSecondBest() const { return estimates_[1].sample; }
  T GetThirdBest() const { return estimates_[2].sample; }
  const std::array<Estimate, 3>& Estimates() const { return estimates_; }

 private:
  int64_t windowLength_;
  std::array<Estimate, 3> estimates_{};
};

}  // namespace lunvo::transport::tuic::congestion
