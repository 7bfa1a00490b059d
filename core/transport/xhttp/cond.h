#pragma once
// A condition for coroutines over a caller's std::mutex: Wait registers under the lock and
// suspends after releasing it, so a Notify made under the lock afterwards is never lost.

#include <memory>
#include <mutex>
#include <vector>

#include "common/base/async.h"

namespace lunvo::transport::xhttp {

class AsyncCond {
public:
  // Called with lk held; returns with lk released. False when the wait was cancelled.
  Task<bool> Wait(std::unique_lock<std::mutex>& lk) {
    auto sig = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
    waiters_.push_back(sig);
    lk.unlock();
    auto [ec] = co_await sig->async_receive(use_result);
    co_return !ec;
  }
  // Called with the lock held: wakes every waiter.
  void NotifyAll() {
    for (auto& s : waiters_) s->try_send(error_code{});
    waiters_.clear();
  }

private:
  std::vector<std::shared_ptr<Signal>> waiters_;  // guarded by the caller's lock
};

}  // namespace lunvo::transport::xhttp

namespace lunvo::transport::xhttp {

// A lock for coroutines that may be held across co_await (one whole write, say).
class AsyncMutex {
public:
  // False when the wait was cancelled (the lock is then not held).
  Task<bool> Lock() {
    std::unique_lock lk(mu_);
    while (held_) {
      const bool woken = co_await cond_.Wait(lk);
      lk.lock();
      if (!woken) co_return false;
    }
    held_ = true;
    co_return true;
  }
  void Unlock() {
    std::lock_guard lk(mu_);
    held_ = false;
    cond_.NotifyAll();
  }

private:
  std::mutex mu_;
  AsyncCond cond_;
  bool held_ = false;  // guarded by mu_
};

}  // namespace lunvo::transport::xhttp
