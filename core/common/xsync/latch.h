#pragma once
// Latch: a one-shot gate that plain threads and coroutines can both wait on. It opens once and
// stays open. A waiting coroutine does not block its thread, and can be cancelled (for example
// as the losing side of `||`) without waiting for the latch.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/async.h"

namespace lunvo::common::xsync {

class Latch {
public:
  // Opens the latch and wakes every waiter; later calls do nothing.
  void Open() {
    std::vector<std::shared_ptr<Signal>> waiters;
    {
      std::lock_guard lk(mu_);
      if (open_) return;
      open_ = true;
      waiters.swap(waiters_);
    }
    cv_.notify_all();
    // Each signal has room for one message, so this never waits.
    for (auto& s : waiters) s->try_send(error_code{});
  }

  bool IsOpen() const {
    std::lock_guard lk(mu_);
    return open_;
  }

  // Blocks the calling thread until the latch opens. Never call it from an io thread.
  void Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return open_; });
  }

  // Suspends the calling coroutine until the latch opens. False when the wait was cancelled.
  Task<bool> AsyncWait() {
    auto sig = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lk(mu_);
      if (open_) co_return true;
      waiters_.push_back(sig);
    }
    auto [ec] = co_await sig->async_receive(use_result);
    co_return !ec;
  }

private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;                               // guarded by mu_
  std::vector<std::shared_ptr<Signal>> waiters_;    // guarded by mu_
};

// WaitGroup: counts running work; waiters resume when the count is back at zero.
class WaitGroup {
public:
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
  }
  void Done() {
    std::vector<std::shared_ptr<Signal>> waiters;
    {
      std::lock_guard lk(mu_);
      if (--count_ > 0) return;
      waiters.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& s : waiters) s->try_send(error_code{});
  }
  void Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return count_ <= 0; });
  }
  // False when the wait was cancelled.
  Task<bool> AsyncWait() {
    auto sig = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lk(mu_);
      if (count_ <= 0) co_return true;
      waiters_.push_back(sig);
    }
    auto [ec] = co_await sig->async_receive(use_result);
    co_return !ec;
  }

private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;                                   // guarded by mu_
  std::vector<std::shared_ptr<Signal>> waiters_;    // guarded by mu_
};

}  // namespace lunvo::common::xsync
