#pragma once
// The clock and the waits of the tunnel (the client's pauses between attempts, the server's
// reaping of idle sessions) behind one interface, so tests step time by hand instead of
// sleeping.

#include <memory>

#include "common/base/clock.h"
#include "common/base/async.h"

namespace lunvo::transport::sudoku::httpmask {

class Timer {
public:
  virtual ~Timer() = default;
  virtual MonoTime Now() const = 0;
  // Completes after d on the awaiting coroutine's executor; false at once when that coroutine
  // is cancelled first.
  virtual Task<bool> Sleep(Duration d) const = 0;
};
using TimerPtr = std::shared_ptr<const Timer>;

// The steady clock and Asio's timer.
const TimerPtr& SystemTimer();

}  // namespace lunvo::transport::sudoku::httpmask
