#pragma once
// Backoff: exponential delays with optional jitter. SlowDown: runs an operation through Do,
// which starts waiting before each run only after more than 10 failures in a row, and forgets
// the failures at the first success. Do never retries by itself.
//
// A zero Backoff waits 100 ms, 200 ms, 400 ms ... up to 10 s, without jitter. Factor, Jitter,
// Min and Max are set when the owner is built; only the attempt counter changes, atomically,
// so any number of tasks may share one value.

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "common/base/error.h"

namespace lunvo::component::slowdown {

class Backoff {
public:
  Backoff() = default;
  Backoff(double factor, bool jitter, Duration min, Duration max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  Backoff(const Backoff& o)
      : attempt_(o.attempt_.load()), Factor(o.Factor), Jitter(o.Jitter), Min(o.Min), Max(o.Max) {}

  // The delay for attempt a: Min * Factor^a, jittered between Min and that when Jitter is on,
  // clamped to [Min, Max]. Non-positive Min, Max and Factor mean 100 ms, 10 s and 2; when
  // Min >= Max the result is Max.
  Duration ForAttempt(double attempt) const;
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }
  void Reset() { attempt_.store(0); }
  // Counts one more attempt and gives the number it had before.
  uint64_t takeAttempt() { return attempt_.fetch_add(1); }

private:
  std::atomic<uint64_t> attempt_{0};

public:
  double Factor = 0;
  bool Jitter = false;
  Duration Min{0};
  Duration Max{0};
};

class SlowDown {
public:
  explicit SlowDown(Backoff backoff) : backoff_(backoff) {}

  // Waits the delay of the next attempt, or until ctx ends: then gives ctx's error.
  Task<Error> Wait(const Context& ctx);

  int64_t errTimes() const { return errTimes_.load(); }
  void recordFailure() { errTimes_.fetch_add(1); }
  void recordSuccess() {
    errTimes_.store(0);
    backoff_.Reset();
  }

private:
  std::atomic<int64_t> errTimes_{0};
  Backoff backoff_;
};

// A slow-down for the WireGuard dialer: 10 ms to 1 s, factor 2, with jitter.
SlowDown New();

// Runs op, first waiting when it has failed more than 10 times in a row. op's result passes
// through unchanged; a wait cut short by ctx gives ctx's error without running op.
template <typename T>
Task<Result<T>> Do(SlowDown& s, const Context& ctx, std::function<Task<Result<T>>()> op) {
  if (s.errTimes() > 10) {
    if (Error e = co_await s.Wait(ctx)) co_return std::unexpected(e);
  }
  Result<T> r = co_await op();
  if (r) {
    s.recordSuccess();
  } else {
    s.recordFailure();
  }
  co_return r;
}

}  // namespace lunvo::component::slowdown
