#pragma once
// Repeated taps on the support screens: each page accepts one action per 2-second window.
// The window starts when an action is accepted, before any other check of that action, so an
// action refused later (busy, empty input) still holds the next one off.
#include <chrono>
#include <optional>

#include "common/timers.h"

namespace lunvo::app::support {

class ActionGuard {
public:
  static constexpr std::chrono::microseconds kWindow{2'000'000};
  explicit ActionGuard(Timers& timers) : m_timers(timers) {}
  // Yes, and the window starts now, unless the last accepted action is younger than 2 s.
  bool accept() {
    const DateTime now = m_timers.now();
    if (m_last && now - *m_last < kWindow) return false;
    m_last = now;
    return true;
  }

private:
  Timers& m_timers;
  std::optional<DateTime> m_last;
};

}  // namespace lunvo::app::support
