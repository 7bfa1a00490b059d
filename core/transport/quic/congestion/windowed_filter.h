#pragma once
// The best, second-best and third-best samples of the last windowLength units of time (round
// trips for the BBR senders): a windowed extremum that answers in constant time. Compare is a
// three-way comparison (positive: the first sample is better); the filter counts as empty while
// its best estimate has the zero time (EmptyWhen::ZeroTime) or the zero sample
// (EmptyWhen::ZeroSample), and the next sample then fills every slot.

#include <array>
#include <cstdint>

namespace lunvo::transport::quic::congestion {

template <typename T>
struct MaxFilter {
  int operator()(const T& a, const T& b) const { return a > b ? 1 : (a == b ? 0 : -1); }
};

template <typename T>
struct MinFilter {
  int operator()(const T& a, const T& b) const { return a < b ? 1 : (a == b ? 0 : -1); }
};

enum class EmptyWhen { ZeroTime, ZeroSample };

template <typename T, typename Compare = MaxFilter<T>, EmptyWhen kEmpty = EmptyWhen::ZeroTime>
class WindowedFilter {
 public:
  struct Estimate {
    T sample{};
    int64_t time = 0;
  };

  explicit WindowedFilter(int64_t windowLength) : windowLength_(windowLength) {}

  void Update(T sample, int64_t time) {
    Compare cmp;
    Estimate fresh{sample, time};
    if (Empty() || cmp(sample, estimates_[0].sample) >= 0 || time - estimates_[2].time > windowLength_) {
      Reset(sample, time);
      return;
    }
    if (cmp(sample, estimates_[1].sample) >= 0) {
      estimates_[1] = fresh;
      estimates_[2] = fresh;
    } else if (cmp(sample, estimates_[2].sample) >= 0) {
      estimates_[2] = fresh;
    }
    if (time - estimates_[0].time > windowLength_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = fresh;
      if (time - estimates_[0].time > windowLength_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (Same(estimates_[1], estimates_[0]) && time - estimates_[1].time > (windowLength_ >> 2)) {
      estimates_[1] = fresh;
      estimates_[2] = fresh;
      return;
    }
    if (Same(estimates_[2], estimates_[1]) && time - estimates_[2].time > (windowLength_ >> 1)) {
      estimates_[2] = fresh;
    }
  }

  void Reset(T sample, int64_t time) { estimates_.fill(Estimate{sample, time}); }
  void Clear() { estimates_.fill(Estimate{}); }

  T GetBest() const { return estimates_[0].sample; }
  T GetSecondBest() const { return estimates_[1].sample; }
  T GetThirdBest() const { return estimates_[2].sample; }
  const std::array<Estimate, 3>& Estimates() const { return estimates_; }

 private:
  bool Empty() const {
    if constexpr (kEmpty == EmptyWhen::ZeroTime) {
      return estimates_[0].time == 0;
    } else {
      return Compare{}(estimates_[0].sample, T{}) == 0;
    }
  }
  static bool Same(const Estimate& a, const Estimate& b) { return Compare{}(a.sample, b.sample) == 0 && a.time == b.time; }

  int64_t windowLength_;
  std::array<Estimate, 3> estimates_{};
};

}  // namespace lunvo::transport::quic::congestion
