/*
 * Checks that waiters of both kinds come back from the shared gate and counter. Each test blocks a
 * thread directly or through RunSync, which drives a coroutine on the Runtime's executor, then
 * lets other code open, count down or time out. The checks hold whether a waiter arrives before or
 * after the release.
 */
#include "common/xsync/latch.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace lunvo::common::xsync {
namespace {

TEST(LatchTest, ThreadsAndCoroutinesResumeWhenOpened) {
  Runtime rt(2);
  Latch latch;
  std::atomic<int> resumed{0};
  std::thread waiter([&] {
    latch.Wait();
    resumed.fetch_add(1);
  });
  auto coro = std::async(std::launch::async, [&] {
    // The temporary lambda lives until RunSync returns, so the coroutine can use its captures
    // throughout.
    return RunSync(rt.executor(), [&]() -> Task<bool> { co_return co_await latch.AsyncWait(); }());
  });
  EXPECT_FALSE(latch.IsOpen());
  latch.Open();
  latch.Open();  // a second open does nothing
  waiter.join();
  EXPECT_TRUE(coro.get());
  // Only the plain thread adds to this counter; the coroutine reports through coro.
  EXPECT_EQ(resumed.load(), 1);
  // Waiting on an open latch returns at once.
  EXPECT_TRUE(RunSync(rt.executor(), latch.AsyncWait()));
}

TEST(LatchTest, CancelledCoroutineWaitEndsWithoutTheLatch) {
  Runtime rt(1);
  Latch latch;
  // The context ends while the wait is pending: the wait must give up, not hang.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  auto r = RunSync(rt.executor(), [&]() -> Task<Result<bool>> {
    co_return co_await WithContext<bool>(ctx, [&]() -> Task<Result<bool>> {
      co_return co_await latch.AsyncWait();
    }());
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errors::ContextDeadline()));
  EXPECT_FALSE(latch.IsOpen());
  cancel();
}

TEST(WaitGroupTest, WaitEndsWhenCountReturnsToZero) {
  Runtime rt(2);
  WaitGroup wg;
  // Counted before any waiter starts, since a wait at zero would return at once.
  wg.Add(2);
  auto coro = std::async(std::launch::async, [&] { return RunSync(rt.executor(), wg.AsyncWait()); });
  std::thread a([&] { wg.Done(); });
  std::thread b([&] { wg.Done(); });
  a.join();
  b.join();
  wg.Wait();
  EXPECT_TRUE(coro.get());
}

}  // namespace
}  // namespace lunvo::common::xsync
