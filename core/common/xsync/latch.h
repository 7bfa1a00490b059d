#pragma once
// Latch: a one-shot gate that plain threads and coroutines can both wait on. It opens once and
// stays open. WaitGroup: counts running work; waiters resume when the count is back at zero.
// A waiting coroutine does not block its thread, and can be cancelled (for example as the
// losing side of `||`) without waiting for the gate.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/base/async.h"

namespace lunvo::common::xsync {

namespace detail {

// The waiting both share: threads wait on a condition variable, each coroutine on a signal of
// its own, and whoever makes the condition true wakes them all. The condition is read and
// changed only under the lock.
class Waiters {
public:
  // Runs change under the lock; when it returns true, wakes every waiter.
  template <typename Change>
  void Update(Change change) {
    std::vector<std::shared_ptr<Signal>> waiters;
    {
      std::lock_guard lk(mu_);
      if (!change()) return;
      waiters.swap(waiters_);
    }
    cv_.notify_all();
    // Each signal has room for one message, so this never waits.
    for (auto& s : waiters) s->try_send(error_code{});
  }

  template <typename Ready>
  bool Test(Ready ready) const {
    std::lock_guard lk(mu_);
    return ready();
  }

  // Blocks the calling thread until ready() holds. Never call it from an io thread.
  template <typename Ready>
  void Wait(Ready ready) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, ready);
  }

  // Suspends the calling coroutine until ready() holds. False when the wait was cancelled.
  template <typename Ready>
  Task<bool> AsyncWait(Ready ready) {
    auto sig = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lk(mu_);
      if (ready()) co_return true;
      waiters_.push_back(sig);
    }
    auto [ec] = co_await sig->async_receive(use_result);
    co_return !ec;
  }

private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Signal>> waiters_;  // guarded by mu_
};

}  // namespace detail

class Latch {
public:
  // Opens the latch and wakes every waiter; later calls do nothing.
  void Open() {
    w_.Update([this] { return !std::exchange(open_, true); });
  }

  bool IsOpen() const {
    return w_.Test([this] { return open_; });
  }

  // Blocks the calling thread until the latch opens. Never call it from an io thread.
  void Wait() const {
    w_.Wait([this] { return open_; });
  }

  // Suspends the calling coroutine until the latch opens. False when the wait was cancelled.
  Task<bool> AsyncWait() {
    return w_.AsyncWait([this] { return open_; });
  }

private:
  detail::Waiters w_;
  bool open_ = false;  // guarded by w_
};

class WaitGroup {
public:
  void Add(int n = 1) {
    w_.Update([this, n] {
      count_ += n;
      return false;
    });
  }
  void Done() {
    w_.Update([this] { return --count_ <= 0; });
  }
  void Wait() const {
    w_.Wait([this] { return count_ <= 0; });
  }
  // False when the wait was cancelled.
  Task<bool> AsyncWait() {
    return w_.AsyncWait([this] { return count_ <= 0; });
  }

private:
  detail::Waiters w_;
  int count_ = 0;  // guarded by w_
};

}  // namespace lunvo::common::xsync
