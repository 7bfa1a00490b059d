#include "transport/sudoku/httpmask/timer.h"

namespace lunvo::transport::sudoku::httpmask {

namespace {

class SteadyTimer final : public Timer {
public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  Task<bool> Sleep(Duration d) const override { return lunvo::Sleep(d); }
};

}  // namespace

const TimerPtr& SystemTimer() {
  static const TimerPtr t = std::make_shared<SteadyTimer>();
  return t;
}

}  // namespace lunvo::transport::sudoku::httpmask
