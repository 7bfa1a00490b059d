#include "common/singleflight/singleflight.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo::common::singleflight {
namespace {

using namespace std::chrono_literals;
using lunvo::common::base::testing::Eventually;

// Blocks the test thread until the channel delivers, and drops the channel's own error code. The
// lambda's captures live in a temporary closure, which lasts until RunSync has returned.
Result<int> receive(Runtime& rt, Group<int>::Chan& ch) {
  return RunSync(rt.executor(), [&]() -> Task<Result<int>> {
    auto [ec, r] = co_await ch.async_receive(use_result);
    co_return r;
  }());
}

TEST(GroupTest, ConcurrentDoRunsOnceAndSharesTheValue) {
  Group<int> g;
  constexpr int kCallers = 10;
  std::atomic<int> calls{0};
  std::vector<Result<int>> got(kCallers);
  std::latch started(1);
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    got[0] = g.Do("k", [&]() -> lunvo::Result<int> {
      calls.fetch_add(1);
      started.count_down();
      // Finishes only once every other caller has joined, so each of them must share.
      EXPECT_TRUE(Eventually([&] { return g.Joined("k") == kCallers - 1; })) << g.Joined("k");
      return 42;
    });
  });
  started.wait();
  for (int i = 1; i < kCallers; ++i) {
    ts.emplace_back([&, i] {
      got[i] = g.Do("k", [&]() -> lunvo::Result<int> { calls.fetch_add(1); return 7; });
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(got[i].Val, 42) << i;
    EXPECT_FALSE(got[i].Err) << i;
    EXPECT_TRUE(got[i].Shared) << "caller " << i << ": others joined";
  }
}

TEST(GroupTest, SingleCallerIsNotShared) {
  Group<int> g;
  auto r = g.Do("k", []() -> lunvo::Result<int> { return 1; });
  EXPECT_EQ(r.Val, 1);
  EXPECT_FALSE(r.Shared);
  // Reuses the key of a finished call: without StoreResult the first value is not kept, so this
  // function runs and its error comes back.
  auto e = g.Do("k", []() -> lunvo::Result<int> { return Fail("no"); });
  ASSERT_TRUE(e.Err);
  EXPECT_EQ(e.Err.message(), "no");
  EXPECT_FALSE(e.Shared);
}

TEST(GroupTest, StoredResultsUntilForgetOrReset) {
  Group<int> g;
  g.StoreResult = true;
  int calls = 0;
  // Returns the run number, so a value tells which run produced it.
  auto fn = [&]() -> lunvo::Result<int> { return ++calls; };
  EXPECT_EQ(g.Do("a", fn).Val, 1);
  auto again = g.Do("a", fn);
  EXPECT_EQ(again.Val, 1);
  EXPECT_TRUE(again.Shared) << "a stored result is shared";
  EXPECT_EQ(calls, 1);
  g.Forget("a");
  EXPECT_EQ(g.Do("a", fn).Val, 2);
  // Forgetting "a" cost run 2 and the first "b" is run 3; after Reset both keys run again, giving
  // 4 and 5.
  EXPECT_EQ(g.Do("b", fn).Val, 3);
  g.Reset();
  EXPECT_EQ(g.Do("a", fn).Val, 4);
  EXPECT_EQ(g.Do("b", fn).Val, 5);
}

TEST(GroupTest, DoChanCallersShareOneRun) {
  Runtime rt(2);
  Group<int> g;
  // Keeps the first run in flight until both channels exist.
  xsync::Latch gate;
  std::atomic<int> calls{0};
  auto fn = [&]() -> Task<lunvo::Result<int>> {
    calls.fetch_add(1);
    co_await gate.AsyncWait();
    co_return 9;
  };
  auto c1 = g.DoChan(rt.executor(), "q", fn);
  auto c2 = g.DoChan(rt.executor(), "q", fn);
  gate.Open();
  for (auto* c : {c1.get(), c2.get()}) {
    auto r = receive(rt, *c);
    EXPECT_EQ(r.Val, 9);
    EXPECT_TRUE(r.Shared);
  }
  EXPECT_EQ(calls.load(), 1);
  // The gate is already open and the key free, so this is a second, unshared run. The temporary
  // channel lives until receive returns.
  auto alone = receive(rt, *g.DoChan(rt.executor(), "q", fn));
  EXPECT_EQ(alone.Val, 9);
  EXPECT_FALSE(alone.Shared);
}

TEST(GroupTest, DoAsyncRunsOrJoins) {
  Runtime rt(2);
  Group<int> g;
  auto alone = RunSync(rt.executor(), g.DoAsync("z", []() -> Task<lunvo::Result<int>> { co_return 8; }));
  EXPECT_EQ(alone.Val, 8);
  EXPECT_FALSE(alone.Shared);

  xsync::Latch gate;
  auto ch = g.DoChan(rt.executor(), "k", [&]() -> Task<lunvo::Result<int>> {
    co_await gate.AsyncWait();
    co_return 5;
  });
  auto joined = std::async(std::launch::async, [&] {
    return RunSync(rt.executor(), g.DoAsync("k", []() -> Task<lunvo::Result<int>> { co_return -1; }));
  });
  ASSERT_TRUE(Eventually([&] { return g.Joined("k") == 1; }));
  gate.Open();
  auto a = joined.get();
  EXPECT_EQ(a.Val, 5);
  EXPECT_TRUE(a.Shared);
  EXPECT_EQ(receive(rt, *ch).Val, 5);
}

TEST(GroupTest, FaultReachesEveryCallerAsPanicError) {
  Runtime rt(2);
  Group<int> g;
  std::latch started(1);
  xsync::Latch gate;
  Result<int> first;
  std::thread t([&] {
    first = g.Do("k", [&]() -> lunvo::Result<int> {
      started.count_down();
      gate.Wait();
      throw std::runtime_error("boom");
    });
  });
  started.wait();
  // Must come before the gate opens, or the first run could end and this function would return 1
  // instead of sharing the fault.
  auto ch = g.DoChan(rt.executor(), "k", []() -> Task<lunvo::Result<int>> { co_return 1; });
  gate.Open();
  t.join();
  auto joined = receive(rt, *ch);
  ASSERT_TRUE(IsPanicError(first.Err));
  EXPECT_TRUE(first.Shared);
  // Searching backwards from position 0 can match only there, which makes this a prefix test.
  EXPECT_EQ(first.Err.message().rfind("boom\n\n", 0), 0u) << first.Err.message();
  EXPECT_GT(first.Err.message().size(), std::string("boom\n\n").size()) << "carries a stack";
  EXPECT_TRUE(joined.Err.SameAs(first.Err));
  EXPECT_TRUE(joined.Shared);
  // The key is free again: the next call runs.
  EXPECT_EQ(g.Do("k", []() -> lunvo::Result<int> { return 3; }).Val, 3);
}

TEST(GroupTest, ThrownErrorStaysAttached) {
  Group<int> g;
  const Error cause = Error::New("load failed");
  auto r = g.Do("k", [&]() -> lunvo::Result<int> { throw cause; });
  ASSERT_TRUE(IsPanicError(r.Err));
  EXPECT_TRUE(r.Err.Is(cause));
}

TEST(GroupTest, TaskEndingWithoutResultReleasesWaiters) {
  Runtime rt(1);
  Group<int> g;
  // Held by pointer so the context can be destroyed in mid-test. The joiner uses rt instead and
  // outlives it.
  auto io = std::make_unique<asio::io_context>();
  asio::co_spawn(io->get_executor(), [&]() -> Task<void> {
    co_await g.DoAsync("k", []() -> Task<lunvo::Result<int>> {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(use_result);
      co_return 1;
    });
  }, logOnError);
  io->poll();  // the call is now in flight, suspended on its timer
  auto ch = g.DoChan(rt.executor(), "k", []() -> Task<lunvo::Result<int>> { co_return 2; });
  io.reset();  // destroys the suspended task
  auto r = receive(rt, *ch);
  EXPECT_TRUE(r.Err.Is(ErrTaskExited()));
  EXPECT_EQ(g.Do("k", []() -> lunvo::Result<int> { return 3; }).Val, 3);
}

}  // namespace
}  // namespace lunvo::common::singleflight
