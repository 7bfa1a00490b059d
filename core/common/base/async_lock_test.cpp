#include "common/base/async_lock.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo {
namespace {

using common::base::testing::Eventually;

// Most cases run on an io_context the test drives itself: poll() runs every handler that is
// ready, so after drain() a waiter that has not resumed is still waiting (no timing involved).

// Runs every ready handler; restarts first, since a poll that ran out of work stops the loop.
void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

// What one waiting task reported: empty while it waits.
struct Waiter {
  std::optional<bool> got;
  asio::cancellation_signal cancel;
};

Task<void> lockAndRecord(AsyncMutex& mu, std::vector<int>& order, int id, Waiter& w) {
  const bool locked = co_await mu.Lock();
  w.got = locked;
  if (locked) order.push_back(id);
}

Task<void> waitCond(AsyncCond& cond, std::mutex& m, Waiter& w) {
  std::unique_lock lk(m);
  const bool woken = co_await cond.Wait(lk);
  w.got = woken;
}

Task<void> waitNotifier(Notifier& n, Waiter& w) {
  const bool woken = co_await n.Wait();
  w.got = woken;
}

template <typename Op>
void start(asio::io_context& io, Op op, Waiter& w) {
  asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(w.cancel.slot(), [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 }));
}

TEST(AsyncMutexTest, HandsTheLockOverInTheOrderOfTheWaits) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  ASSERT_TRUE(mu.TryLock());
  std::vector<int> order;
  std::vector<Waiter> ws(4);
  for (int i = 0; i < 4; ++i) start(io, lockAndRecord(mu, order, i, ws[static_cast<size_t>(i)]), ws[static_cast<size_t>(i)]);
  drain(io);
  EXPECT_TRUE(order.empty()) << "a waiter took a held lock";
  // A newcomer does not take the lock past the waiters, not even right after an unlock.
  for (int i = 0; i < 4; ++i) {
    mu.Unlock();
    EXPECT_FALSE(mu.TryLock()) << "the lock went to a newcomer past a waiter, at hand-over " << i;
    drain(io);
    ASSERT_EQ(order.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(order.back(), i);
  }
  mu.Unlock();
  EXPECT_TRUE(mu.TryLock()) << "the lock was not free once every waiter had had it";
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueueAndTheLockGoesToTheNext) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  ASSERT_TRUE(mu.TryLock());
  std::vector<int> order;
  Waiter a, b;
  start(io, lockAndRecord(mu, order, 1, a), a);
  start(io, lockAndRecord(mu, order, 2, b), b);
  drain(io);
  a.cancel.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(a.got.has_value()) << "a cancelled wait did not end";
  EXPECT_FALSE(*a.got);
  EXPECT_FALSE(b.got.has_value());
  mu.Unlock();
  drain(io);
  ASSERT_TRUE(b.got.has_value()) << "the hand-over went to the cancelled waiter";
  EXPECT_TRUE(*b.got);
  EXPECT_EQ(order, std::vector<int>{2});
}

TEST(AsyncMutexTest, ScopedGuardGivesTheLockBack) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  auto body = [](AsyncMutex& m) -> Task<bool> {
    {
      auto g = co_await m.Scoped();
      if (!g || m.TryLock()) co_return false;
    }
    co_return m.TryLock();  // the guard went out of scope
  };
  std::optional<bool> ok;
  asio::co_spawn(io, body(mu), [&](std::exception_ptr, bool v) { ok = v; });
  io.run();
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
}

// Tasks on four io threads take the lock, each holding it across an await; no two ever hold
// it at once and every one gets it.
Task<void> holdAndCount(AsyncMutex& mu, std::atomic<int>& holders, std::atomic<int>& overlaps, int& count,
                        std::atomic<int>& done) {
  for (int i = 0; i < 50; ++i) {
    auto g = co_await mu.Scoped();
    if (!g) break;
    if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
    const int seen = count;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    count = seen + 1;  // a second holder would lose this increment
    holders.fetch_sub(1);
  }
  done.fetch_add(1);
}

TEST(AsyncMutexTest, ExcludesAcrossIoThreads) {
  Runtime rt{4};
  AsyncMutex mu;
  std::atomic<int> holders{0}, overlaps{0}, done{0};
  int count = 0;
  for (int t = 0; t < 8; ++t) {
    asio::co_spawn(rt.IoExecutors()[static_cast<size_t>(t) % rt.IoExecutors().size()],
                   holdAndCount(mu, holders, overlaps, count, done), logOnError);
  }
  ASSERT_TRUE(Eventually([&] { return done.load() == 8; }));
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_TRUE(mu.TryLock());
  EXPECT_EQ(count, 8 * 50);
}

// A cancellation from one thread racing a hand-over from another: whichever wins, the lock ends
// with exactly one of the two waiters, or the cancelled one gives it on; it is never lost.
Task<void> lockThenUnlock(AsyncMutex& mu, std::atomic<int>& result) {
  const bool locked = co_await mu.Lock();
  if (locked) mu.Unlock();
  result.store(locked ? 1 : 0);
}

TEST(AsyncMutexTest, CancellationRacingAHandOverLosesNoLock) {
  // Kept until the runtime is gone: a waiter's frame ends on its thread after it has reported.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<std::unique_ptr<AsyncMutex>> mutexes;
  Runtime rt{2};
  const auto& ios = rt.IoExecutors();
  for (int round = 0; round < 300; ++round) {
    auto& mu = *mutexes.emplace_back(std::make_unique<AsyncMutex>());
    ASSERT_TRUE(mu.TryLock());
    std::atomic<int> first{-1}, second{-1};
    auto& cancel = *signals.emplace_back(std::make_unique<asio::cancellation_signal>());
    // Both waits start from the first io thread, in order, so the first waits ahead of the second.
    RunSync(ios[0], [](AsyncMutex& m, std::atomic<int>& a, std::atomic<int>& b,
                       asio::cancellation_signal& c) -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, lockThenUnlock(m, a), asio::bind_cancellation_slot(c.slot(), asio::detached));
      asio::co_spawn(ex, lockThenUnlock(m, b), asio::detached);
      co_await asio::post(ex, asio::use_awaitable);  // both are queued now
    }(mu, first, second, cancel));
    asio::post(ios[0], [&] { cancel.emit(asio::cancellation_type::terminal); });
    asio::post(ios[1], [&] { mu.Unlock(); });
    ASSERT_TRUE(Eventually([&] { return first.load() >= 0 && second.load() == 1; }))
        << "round " << round << ": first " << first.load() << ", second " << second.load();
    EXPECT_TRUE(mu.TryLock()) << "round " << round;
  }
}

TEST(AsyncMutexTest, DestroyedWithWaitersEndsTheirWaits) {
  asio::io_context io;
  auto mu = std::make_unique<AsyncMutex>(io.get_executor());
  ASSERT_TRUE(mu->TryLock());
  std::vector<int> order;
  Waiter a, b;
  start(io, lockAndRecord(*mu, order, 1, a), a);
  start(io, lockAndRecord(*mu, order, 2, b), b);
  drain(io);
  mu.reset();
  drain(io);
  ASSERT_TRUE(a.got.has_value() && b.got.has_value()) << "a wait outlived its lock";
  EXPECT_FALSE(*a.got);
  EXPECT_FALSE(*b.got);
  EXPECT_TRUE(order.empty());
}

// A closed lock fails its waiters and every later attempt, and stays closed past the
// holder's Unlock.
TEST(AsyncMutexTest, CloseEndsEveryWaitForGood) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  ASSERT_TRUE(mu.TryLock());
  std::vector<int> order;
  Waiter a, b;
  start(io, lockAndRecord(mu, order, 1, a), a);
  drain(io);
  mu.Close();
  drain(io);
  ASSERT_TRUE(a.got.has_value()) << "a waiter outlived the close";
  EXPECT_FALSE(*a.got);
  mu.Unlock();
  EXPECT_FALSE(mu.TryLock());
  start(io, lockAndRecord(mu, order, 2, b), b);
  drain(io);
  ASSERT_TRUE(b.got.has_value());
  EXPECT_FALSE(*b.got);
  EXPECT_TRUE(order.empty());
}

TEST(AsyncCondTest, NotifyOneWakesTheOldestWaiterOnlyAndNotifyAllTheRest) {
  asio::io_context io;
  std::mutex m;
  AsyncCond cond(io.get_executor());
  std::vector<Waiter> ws(3);
  for (auto& w : ws) start(io, waitCond(cond, m, w), w);
  drain(io);
  {
    std::lock_guard lk(m);
    EXPECT_TRUE(cond.NotifyOne());
  }
  drain(io);
  ASSERT_TRUE(ws[0].got.has_value()) << "the oldest waiter was not woken";
  EXPECT_TRUE(*ws[0].got);
  EXPECT_FALSE(ws[1].got.has_value()) << "one notify woke two waiters";
  EXPECT_FALSE(ws[2].got.has_value()) << "one notify woke two waiters";
  {
    std::lock_guard lk(m);
    cond.NotifyAll();
  }
  drain(io);
  for (auto& w : ws) {
    ASSERT_TRUE(w.got.has_value());
    EXPECT_TRUE(*w.got);
  }
  std::lock_guard lk(m);
  EXPECT_FALSE(cond.NotifyOne()) << "a notify found a waiter when none waited";
}

TEST(AsyncCondTest, CancelledWaiterDoesNotSwallowTheWakeUp) {
  asio::io_context io;
  std::mutex m;
  AsyncCond cond(io.get_executor());
  Waiter a, b;
  start(io, waitCond(cond, m, a), a);
  start(io, waitCond(cond, m, b), b);
  drain(io);
  a.cancel.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(a.got.has_value()) << "a cancelled wait did not end";
  EXPECT_FALSE(*a.got);
  {
    std::lock_guard lk(m);
    EXPECT_TRUE(cond.NotifyOne());
  }
  drain(io);
  ASSERT_TRUE(b.got.has_value()) << "the wake-up went to the cancelled waiter";
  EXPECT_TRUE(*b.got);
}

// Waiters on two io threads, a notifier on a third: every NotifyOne made while a waiter waits
// wakes one, across threads.
TEST(AsyncCondTest, NotifyReachesWaitersOnOtherThreads) {
  Runtime rt{3};
  std::mutex m;
  AsyncCond cond;
  std::vector<Waiter> ws(2);
  std::atomic<int> registered{0};
  auto waitOn = [](AsyncCond& c, std::mutex& mx, Waiter& w, std::atomic<int>& reg) -> Task<void> {
    std::unique_lock lk(mx);
    reg.fetch_add(1);  // under the lock: a notifier that sees it then reaches this waiter
    const bool woken = co_await c.Wait(lk);
    std::lock_guard relk(mx);  // got is read under the lock
    w.got = woken;
  };
  for (size_t i = 0; i < 2; ++i) asio::co_spawn(rt.IoExecutors()[i], waitOn(cond, m, ws[i], registered), logOnError);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(m);
    return registered.load() == 2;
  }));
  {
    std::lock_guard lk(m);
    cond.NotifyAll();
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(m);
    return ws[0].got.has_value() && ws[1].got.has_value();
  }));
  std::lock_guard lk(m);
  EXPECT_TRUE(*ws[0].got);
  EXPECT_TRUE(*ws[1].got);
}

TEST(AsyncCondTest, DestroyedWithWaitersEndsTheirWaits) {
  asio::io_context io;
  std::mutex m;
  auto cond = std::make_unique<AsyncCond>(io.get_executor());
  Waiter a;
  start(io, waitCond(*cond, m, a), a);
  drain(io);
  cond.reset();
  drain(io);
  ASSERT_TRUE(a.got.has_value()) << "a wait outlived its condition";
  EXPECT_FALSE(*a.got);
}

TEST(NotifierTest, KeepsOneWakeGivenBeforeTheWait) {
  asio::io_context io;
  Notifier n(io.get_executor());
  n.Notify();
  n.Notify();  // coalesces with the first
  Waiter a, b;
  start(io, waitNotifier(n, a), a);
  drain(io);
  ASSERT_TRUE(a.got.has_value());
  EXPECT_TRUE(*a.got);
  start(io, waitNotifier(n, b), b);
  drain(io);
  EXPECT_FALSE(b.got.has_value()) << "two notifies woke two waits";
  n.Notify();
  drain(io);
  ASSERT_TRUE(b.got.has_value());
  EXPECT_TRUE(*b.got);
}

TEST(NotifierTest, CancelledWaitLeavesTheWakeForTheNext) {
  asio::io_context io;
  Notifier n(io.get_executor());
  Waiter a, b;
  start(io, waitNotifier(n, a), a);
  drain(io);
  a.cancel.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(a.got.has_value());
  EXPECT_FALSE(*a.got);
  n.Notify();
  start(io, waitNotifier(n, b), b);
  drain(io);
  ASSERT_TRUE(b.got.has_value()) << "the cancelled wait swallowed the wake";
  EXPECT_TRUE(*b.got);
}

TEST(NotifierTest, ClearForgetsAPendingWakeAndDestructionEndsTheWait) {
  asio::io_context io;
  auto n = std::make_unique<Notifier>(io.get_executor());
  n->Notify();
  n->Clear();
  Waiter a;
  start(io, waitNotifier(*n, a), a);
  drain(io);
  EXPECT_FALSE(a.got.has_value()) << "a cleared wake still woke the wait";
  n.reset();
  drain(io);
  ASSERT_TRUE(a.got.has_value()) << "a wait outlived its notifier";
  EXPECT_FALSE(*a.got);
}

}  // namespace
}  // namespace lunvo
