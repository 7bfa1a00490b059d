#pragma once
// The clock and one-shot timers every time-dependent helper runs on. The application uses
// systemTimers() (Qt timers on the calling thread's event loop); tests drive FakeTimers, whose
// time moves only when the test advances it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "common/datetime.h"

class QObject;

namespace lunvo::app {

class Timers {
public:
  using Id = std::uint64_t;
  virtual ~Timers() = default;
  virtual DateTime now() const = 0;
  // Calls fn once after delay on the event loop; the id is never 0.
  virtual Id start(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Cancelling a fired, cancelled or unknown id does nothing.
  virtual void cancel(Id id) = 0;
};

Timers& systemTimers();

class FakeTimers final : public Timers {
public:
  explicit FakeTimers(DateTime start = DateTime{std::chrono::seconds{1700000000}}) : m_now(start) {}
  DateTime now() const override { return m_now; }
  Id start(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void cancel(Id id) override;
  // Moves time forward, firing due timers in order of their due time (then of their start).
  void advance(std::chrono::milliseconds by);
  std::size_t pending() const { return m_timers.size(); }

private:
  struct Entry {
    DateTime due;
    std::function<void()> fn;
  };
  DateTime m_now;
  Id m_next = 1;
  std::map<Id, Entry> m_timers;
};

}  // namespace lunvo::app
