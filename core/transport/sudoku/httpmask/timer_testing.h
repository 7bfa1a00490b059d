#pragma once
// A tunnel timer that moves only when a test says so: every sleep asked for is recorded, and
// Advance wakes the sleeps that fall due on their own executors.

#include <algorithm>
#include <mutex>
#include <vector>

#include "transport/sudoku/httpmask/timer.h"

namespace lunvo::transport::sudoku::httpmask::testing {

class FakeTimer final : public Timer {
public:
  MonoTime Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }

  Task<bool> Sleep(Duration d) const override {
    co_await QuietCancellation();
    auto s = std::make_shared<Sleeper>(co_await asio::this_coro::executor);
    {
      std::lock_guard lk(mu_);
      asked_.push_back(d);
      if (d <= Duration::zero()) co_return true;
      s->due = now_ + d;
      sleepers_.push_back(s);
    }
    // Advance moves the expiry into the past on this executor: a wait already started ends,
    // and one not started yet completes at once.
    s->timer.expires_at(std::chrono::steady_clock::time_point::max());
    (void)co_await s->timer.async_wait(use_result);
    std::lock_guard lk(mu_);
    std::erase(sleepers_, s);
    co_return s->woken;
  }

  // Moves the clock by d and wakes every sleep due by then.
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    for (const auto& s : sleepers_) {
      if (s->woken || s->due > now_) continue;
      s->woken = true;
      asio::post(s->timer.get_executor(), [s] { s->timer.expires_at(std::chrono::steady_clock::time_point::min()); });
    }
  }

  // The sleeps not yet woken.
  size_t Waiting() const {
    std::lock_guard lk(mu_);
    return std::count_if(sleepers_.begin(), sleepers_.end(), [](const auto& s) { return !s->woken; });
  }
  // Every sleep asked for, in order.
  std::vector<Duration> Asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

private:
  struct Sleeper {
    explicit Sleeper(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    MonoTime due{};
    bool woken = false;  // under mu_
  };
  mutable std::mutex mu_;
  MonoTime now_{};
  mutable std::vector<std::shared_ptr<Sleeper>> sleepers_;
  mutable std::vector<Duration> asked_;
};

}  // namespace lunvo::transport::sudoku::httpmask::testing
