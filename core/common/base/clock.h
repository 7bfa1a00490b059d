#pragma once
// The injectable clock. Caches, back-off, log timestamps and TLS verification read time through
// it, so tests can drive time by hand instead of sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace lunvo {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
public:
  virtual ~Clock() = default;
  virtual WallTime Wall() const = 0;
  virtual MonoTime Mono() const = 0;
  // Whole Unix seconds of the wall clock (cache expiry times use these).
  int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Wall().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
public:
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }
};

// A clock that only moves when told to; both faces advance together.
class FakeClock final : public Clock {
public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)))
      : wall_ns_(start.time_since_epoch().count()), mono_ns_(0) {}
  WallTime Wall() const override { return WallTime(WallTime::duration(wall_ns_.load())); }
  MonoTime Mono() const override { return MonoTime(MonoTime::duration(mono_ns_.load())); }
  void Advance(Duration d) {
    wall_ns_ += std::chrono::duration_cast<WallTime::duration>(d).count();
    mono_ns_ += std::chrono::duration_cast<MonoTime::duration>(d).count();
  }
  void SetWall(WallTime t) { wall_ns_ = t.time_since_epoch().count(); }

private:
  std::atomic<int64_t> wall_ns_;
  std::atomic<int64_t> mono_ns_;
};

// The process clock: the system clock unless a test installs another. Returns the previous one.
const Clock& ProcessClock();
std::shared_ptr<const Clock> SetProcessClock(std::shared_ptr<const Clock> clock);

// Installs a clock for the lifetime of the guard (tests).
class ScopedClock {
public:
  explicit ScopedClock(std::shared_ptr<const Clock> c) : prev_(SetProcessClock(std::move(c))) {}
  ~ScopedClock() { SetProcessClock(std::move(prev_)); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

private:
  std::shared_ptr<const Clock> prev_;
};

}  // namespace lunvo
