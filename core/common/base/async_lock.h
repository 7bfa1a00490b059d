#pragma once
// Locks and wake-ups for coroutines, for state that is held across co_await (one whole write,
// the opening of a shared connection) or waited on by a task of another thread. All three are
// built on the engine's channel (channel.h), so they keep its guarantees:
// - a wait honours its awaiter's cancellation: the cancelled waiter leaves the queue at once,
//   and a wake-up or a hand-over of the lock that has not reached it goes to the next waiter
//   instead (none is swallowed); one that reached it first wins, and the wait reports it;
// - a woken waiter resumes on its own executor, never inside the call that woke it; no call
//   blocks an io thread (the std::mutex inside is held only for a few instructions);
// - destroying one with waiters ends their waits as cancelled; the waits touch nothing of it
//   once resumed;
// - as with Asio's own operations, a cancellation reaches the wait under way when it comes,
//   not later ones (a loop that waits again after a cancelled wait waits on).
//
// AsyncMutex   a lock handed over in the order of the waits (first in, first out, no barging);
//              closing it ends every wait for it, now and later.
// AsyncCond    a condition over the caller's std::mutex: Wait registers under the lock and
//              suspends after releasing it, so a Notify made under the lock later is not lost.
// Notifier     a coalescing wake-up for one waiter: Notify before the wait is kept (once).

#include <mutex>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/base/async.h"

namespace lunvo {

class AsyncMutex {
public:
  // Unlocks on destruction (or Unlock()) when it holds the lock; an empty guard holds nothing.
  class Guard {
  public:
    Guard() = default;
    explicit Guard(AsyncMutex* mu) : mu_(mu) {}
    Guard(Guard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        mu_ = std::exchange(o.mu_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }
    explicit operator bool() const { return mu_ != nullptr; }
    void Unlock() {
      if (auto* mu = std::exchange(mu_, nullptr)) mu->Unlock();
    }

  private:
    AsyncMutex* mu_ = nullptr;
  };

  // ex only serves completions whose awaiter has no executor of its own (a coroutine has one).
  explicit AsyncMutex(asio::any_io_executor ex = asio::system_executor()) : slot_(std::move(ex), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the lock when it is free and nobody waits for it.
  bool TryLock() { return slot_.try_send(error_code{}); }

  // Waits for the lock; false when the wait was cancelled (the lock is then not held). A Lock
  // raced with `||` can win the lock as it loses the race, and the race drops that result:
  // there, take Scoped(), whose dropped guard gives the lock back.
  Task<bool> Lock() {
    co_await QuietCancellation();
    if (TryLock()) co_return true;
    auto [ec] = co_await slot_.async_send(error_code{}, use_result);
    co_return !ec;
  }

  // Lock() as a guard: empty when the wait was cancelled.
  Task<Guard> Scoped() {
    const bool locked = co_await Lock();
    co_return locked ? Guard(this) : Guard();
  }

  // Gives the lock to the oldest waiter, else frees it. Called by the holder only.
  void Unlock() { slot_.try_receive([](error_code) {}); }

  // Ends the lock for good (a connection's close): waiting and later Lock calls fail, TryLock
  // gives false, and the holder's Unlock does nothing. Take the lock first (TryLock) to learn
  // whether anyone held it.
  void Close() { slot_.close(); }

private:
  // Holds one message while the lock is held; waiters are senders queued in order, and each
  // take of the message moves the oldest sender's into its place.
  BasicChannel<> slot_;
};

class AsyncCond {
public:
  explicit AsyncCond(asio::any_io_executor ex = asio::system_executor()) : waiters_(std::move(ex), 0) {}
  AsyncCond(const AsyncCond&) = delete;
  AsyncCond& operator=(const AsyncCond&) = delete;

  // Called with lk held; returns with lk released. True when woken by a Notify, false when the
  // wait was cancelled (or the condition destroyed). A waiter re-checks its condition.
  Task<bool> Wait(std::unique_lock<std::mutex>& lk) {
    co_await QuietCancellation();
    auto [ec] = co_await asio::async_initiate<decltype(use_result), void(error_code)>(
        [this, &lk](auto handler) {
          waiters_.async_receive(std::move(handler));
          lk.unlock();  // only once registered: a Notify under the lock now reaches this waiter
        },
        use_result);
    co_return !ec;
  }

  // Called with the caller's lock held. Wakes the oldest waiter; true when there was one.
  bool NotifyOne() { return waiters_.try_send(error_code{}); }
  // Called with the caller's lock held. Wakes every waiter.
  void NotifyAll() {
    // No waiter can join meanwhile: a wait registers under the lock the caller holds.
    while (waiters_.try_send(error_code{})) {
    }
  }

private:
  BasicChannel<> waiters_;  // no buffer: a message goes to a waiting receiver or nowhere
};

class Notifier {
public:
  explicit Notifier(asio::any_io_executor ex = asio::system_executor()) : pending_(std::move(ex), 1) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Wakes the waiter, or the next wait when none waits; wakes given before it are one.
  void Notify() { pending_.try_send(error_code{}); }

  // True when woken (or a wake was pending), false when cancelled (or the notifier destroyed).
  Task<bool> Wait() {
    co_await QuietCancellation();
    if (pending_.try_receive([](error_code) {})) co_return true;
    auto [ec] = co_await pending_.async_receive(use_result);
    co_return !ec;
  }

  // Forgets a pending wake.
  void Clear() { pending_.try_receive([](error_code) {}); }

private:
  BasicChannel<> pending_;
};

}  // namespace lunvo
