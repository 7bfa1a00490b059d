#include "common/base/async.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo {
namespace {

using namespace std::chrono_literals;

// AfterFunc callbacks run as posted tasks, so a test waits (bounded) for their effects.
using common::base::testing::Eventually;

TEST(Context, CancelReachesChildrenAndAfterFunc) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  std::atomic<int> ran = 0;
  auto stop = child.AfterFunc([&] { ++ran; });
  EXPECT_FALSE(child.IsDone());
  cancelParent();
  EXPECT_TRUE(child.Err().Is(errors::Canceled()));
  EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
  EXPECT_FALSE(stop());  // already handed to the io_context
  cancelChild();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.load(), 1);
}

TEST(Context, SlowAfterFuncDelaysNoOtherCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> fastRan = false;
  auto s1 = ctx.AfterFunc([released] { released.wait(); });
  auto s2 = ctx.AfterFunc([&] { fastRan = true; });
  cancel();  // returns at once: callbacks are posted, not run here
  EXPECT_TRUE(Eventually([&] { return fastRan.load(); }));
  release.set_value();
}

TEST(Context, CancelGuardEndsTheChildWhenDestroyed) {
  Context child;
  {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    child = c;
    EXPECT_FALSE(child.IsDone());
  }
  EXPECT_TRUE(child.Err().Is(errors::Canceled()));

  // Moving the guard moves the ownership: the moved-from guard ends nothing.
  auto [c2, cancel2] = Context::WithCancel(Context::Background());
  Context::CancelFunc kept;
  {
    Context::CancelFunc moved = std::move(cancel2);
    kept = std::move(moved);
  }
  EXPECT_FALSE(c2.IsDone());
  EXPECT_TRUE(static_cast<bool>(kept));
  kept();
  EXPECT_FALSE(static_cast<bool>(kept));
  EXPECT_TRUE(c2.IsDone());
}

TEST(Context, ChildrenLeaveALiveParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  // Ended children, children dropped with their guards, and children whose context handle
  // outlives a guard that was released without a call all leave the parent's list.
  for (int i = 0; i < 1000; ++i) {
    auto [c, cancel] = Context::WithCancel(parent);
    if (i % 2) cancel();
  }
  for (int i = 0; i < 1000; ++i) {
    auto [c, cancel] = Context::WithTimeout(parent, 1h);
    (void)c;
  }
  EXPECT_EQ(parent.RegisteredForTest(), 0u);
  auto [live, cancelLive] = Context::WithCancel(parent);
  EXPECT_EQ(parent.RegisteredForTest(), 1u);
  cancelParent();
  EXPECT_TRUE(live.Err().Is(errors::Canceled()));
}

TEST(RunBlocking, CancelledAwaiterResumesAtOnceForResults) {
  Runtime rt(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto body = [&]() -> Task<std::pair<bool, bool>> {
    using namespace asio::experimental::awaitable_operators;
    auto slow = [released]() -> Result<int> {
      released.wait();
      return 1;
    };
    auto r = co_await OnStrand(RunBlocking(std::move(slow)) || Sleep(20ms));
    co_return std::pair{r.index() == 1, true};
  };
  auto start = std::chrono::steady_clock::now();
  auto [timerWon, ok] = RunSync(rt.executor(), body());
  EXPECT_TRUE(timerWon);
  EXPECT_TRUE(ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release.set_value();
}

TEST(RunBlocking, FindsTheAwaitingRuntimesPool) {
  Runtime rt(2);
  auto body = [&]() -> Task<bool> {
    auto onPool = [&rt] {
      // A thread of rt's blocking pool runs this, not one of rt's io threads.
      return rt.blocking().get_executor().running_in_this_thread();
    };
    co_return co_await RunBlocking(std::move(onPool));
  };
  EXPECT_TRUE(RunSync(rt.executor(), body()));
}

TEST(Context, AfterFuncStopPreventsCall) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  auto stop = ctx.AfterFunc([&] { ran = true; });
  EXPECT_TRUE(stop());
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, DeadlineEndsContextAsTimeout) {
  Runtime rt(2);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  Error e = RunSync(rt.executor(), ctx.Done());
  EXPECT_TRUE(e.Is(errors::ContextDeadline()));
  EXPECT_TRUE(e.Timeout());
  cancel();
}

// From a plain executor and from a strand (where the race runs in place).
TEST(Context, WithContextCancelsLosingOperation) {
  Runtime rt(2);
  for (auto ex : {rt.executor(), asio::any_io_executor(asio::make_strand(rt.executor()))}) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
    auto op = []() -> Task<Result<int>> {
      co_await Sleep(10s);
      co_return 1;
    };
    auto start = std::chrono::steady_clock::now();
    auto r = RunSync(ex, WithContext<int>(ctx, op()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errors::ContextDeadline()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    cancel();
  }
}

// A cancellation that reaches a coroutine while it runs (between two awaits) is only recorded
// in its state; an operation it then awaits on another executor runs in a state of its own, and
// must find the cancellation there, or a wait that looks at its state first waits for ever.
TEST(AwaitOnTest, ACancellationRecordedBeforeTheHopReachesTheOperation) {
  Runtime rt(2);
  auto looks = []() -> Task<asio::cancellation_type> {
    co_return (co_await asio::this_coro::cancellation_state).cancelled();
  };
  auto looksWithin = []() -> Task<Result<asio::cancellation_type>> {
    co_return (co_await asio::this_coro::cancellation_state).cancelled();
  };
  for (const bool cancelled : {false, true}) {
    asio::cancellation_signal sig;
    auto caller = [&]() -> Task<std::tuple<asio::cancellation_type, asio::cancellation_type, Result<asio::cancellation_type>>> {
      co_await QuietCancellation();
      if (cancelled) sig.emit(asio::cancellation_type::terminal);  // arrives while this runs
      const auto here = (co_await asio::this_coro::cancellation_state).cancelled();
      const auto there = co_await AwaitOn(rt.IoExecutors()[1], looks());
      // WithContext runs op as a task of its own too, on the caller's executor.
      auto within = co_await WithContext(Context::Background(), looksWithin());
      co_return std::tuple{here, there, std::move(within)};
    };
    auto f = asio::co_spawn(rt.IoExecutors()[0], caller(), asio::bind_cancellation_slot(sig.slot(), asio::use_future));
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    const auto [here, there, within] = f.get();
    EXPECT_EQ(here, cancelled ? asio::cancellation_type::terminal : asio::cancellation_type::none);
    EXPECT_EQ(there, here);
    ASSERT_TRUE(within);
    EXPECT_EQ(*within, here);
  }
}

// A caller on one of the runtime's io_contexts (each run by one thread) or on a strand runs the
// operation in place; a caller on a multi-threaded executor (the blocking pool) gets a fresh
// strand. Either way a race ends when its timer wins, and the loser is cancelled.
TEST(OnStrandTest, RunsInPlaceOnSerialExecutorsAndOnAFreshStrandOtherwise) {
  Runtime rt(4);
  auto probe = []() -> Task<asio::any_io_executor> { co_return co_await asio::this_coro::executor; };
  auto body = [&]() -> Task<std::pair<asio::any_io_executor, asio::any_io_executor>> {
    auto mine = co_await asio::this_coro::executor;
    auto inner = co_await OnStrand(probe());
    co_return std::pair{mine, inner};
  };
  auto strand = asio::any_io_executor(asio::make_strand(rt.executor()));
  for (const auto& ex : {strand, rt.executor(), rt.IoExecutors()[1]}) {
    auto [mine, inner] = RunSync(ex, body());
    EXPECT_TRUE(inner == mine);
  }
  const asio::any_io_executor pool = rt.blocking().get_executor();
  auto [plain, fresh] = RunSync(pool, body());
  EXPECT_FALSE(fresh == plain);
  EXPECT_NE(fresh.target<asio::strand<asio::any_io_executor>>(), nullptr);

  for (auto ex : {rt.executor(), strand, pool}) {
    Signal never(ex, 0);
    auto race = [&]() -> Task<std::pair<size_t, bool>> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await OnStrand(never.async_receive(use_result) || Sleep(5ms));
      // The receive lost and was cancelled: a message sent now finds no receiver.
      co_return std::pair{r.index(), never.try_send(error_code{})};
    };
    auto start = std::chrono::steady_clock::now();
    auto [winner, delivered] = RunSync(ex, race());
    EXPECT_EQ(winner, 1u);
    EXPECT_FALSE(delivered);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(RunBlocking, ResumesOnTheCallersStrand) {
  Runtime rt(4);
  auto strand = asio::make_strand(rt.executor());
  auto task = [&]() -> Task<int> {
    int sum = 0;
    for (int i = 0; i < 50; ++i) {
      sum += co_await RunBlocking(rt.blocking(), [i] { return i; });
      // Back on the strand: the strand is the running executor again.
      EXPECT_TRUE(strand.running_in_this_thread());
    }
    co_return sum;
  };
  EXPECT_EQ(RunSync(strand, task()), 49 * 50 / 2);
}

// Each way a race can end, on a strand and from the shared pool: the context's end and the
// awaiter's own cancellation both reach the operation, an operation that wins leaves nothing
// registered on its context, and a context that can never end runs the operation in place.
TEST(Context, WithContextEndsByContextByAwaiterOrByTheOperation) {
  Runtime rt(2);
  enum class End { Context, Awaiter, Operation, NeverEnding };
  for (auto end : {End::Context, End::Awaiter, End::Operation, End::NeverEnding}) {
    for (auto ex : {rt.executor(), asio::any_io_executor(asio::make_strand(rt.executor()))}) {
      SCOPED_TRACE(int(end));
      auto [ctx, cancel] = end == End::NeverEnding
                               ? std::pair(Context::Background(), Context::CancelFunc())
                               : Context::WithTimeout(Context::Background(), end == End::Context ? 20ms : 10s);
      std::atomic<bool> sawCancel{false};
      std::atomic<bool> inPlace{false};
      std::atomic<bool> started{false};  // a slow machine may end the race before op runs at all
      auto op = [&](asio::any_io_executor caller) -> Task<Result<int>> {
        co_await QuietCancellation();
        inPlace = (co_await asio::this_coro::executor) == caller;
        started = true;
        const bool slept = co_await Sleep(end == End::Operation || end == End::NeverEnding ? 1ms : 10s);
        if (!slept) {
          sawCancel = true;
          co_return Fail(errors::Canceled());
        }
        co_return 7;
      };
      auto body = [&]() -> Task<Result<int>> {
        using namespace asio::experimental::awaitable_operators;
        auto caller = co_await asio::this_coro::executor;
        if (end != End::Awaiter) co_return co_await WithContext<int>(ctx, op(caller));
        auto r = co_await (WithContext<int>(ctx, op(caller)) || Sleep(20ms));
        if (r.index() == 0) co_return std::get<0>(std::move(r));
        co_return Fail("the awaiter's cancellation won");
      };
      auto start = std::chrono::steady_clock::now();
      auto r = RunSync(asio::any_io_executor(asio::make_strand(ex)), body());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      switch (end) {
        case End::Context:
          ASSERT_FALSE(r);
          EXPECT_TRUE(r.error().Is(errors::ContextDeadline()));
          EXPECT_TRUE(sawCancel || !started);
          break;
        case End::Awaiter:
          ASSERT_FALSE(r);
          EXPECT_TRUE(sawCancel || !started);
          break;
        case End::Operation:
          ASSERT_TRUE(r);
          EXPECT_EQ(*r, 7);
          EXPECT_FALSE(sawCancel);
          EXPECT_EQ(ctx.RegisteredForTest(), 0u) << "the race's callback outlived it";
          break;
        case End::NeverEnding:
          ASSERT_TRUE(r);
          EXPECT_TRUE(inPlace);
          break;
      }
      cancel();
    }
  }
}

// Gives a context callback queued on the process-wide runtime the time to run.
void letLateCallbacksRun() {
  RunSync(DefaultRuntime().executor(), []() -> Task<void> { co_await Sleep(std::chrono::milliseconds(20)); }());
}

// A context that ends just as the operation returns calls back late, on the process-wide
// runtime, when the caller and its runtime may be gone: the callback must hold nothing of that
// runtime (the address sanitizer's build sees a strand used after its io_context otherwise).
// The process-wide runtime's threads are held busy so that the callback surely runs late.
TEST(Context, WithContextLeavesALateCallbackNothingOfTheCallersRuntime) {
  Runtime& shared = DefaultRuntime();
  const unsigned n = unsigned(shared.IoExecutors().size());  // where context callbacks run
  std::atomic<unsigned> held{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (unsigned i = 0; i < n; ++i) {
    asio::post(shared.IoExecutors()[i], [&held, gate] {
      ++held;
      gate.wait();
    });
  }
  while (held.load() < n) std::this_thread::yield();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto op = [](Context::CancelFunc* end) -> Task<Result<int>> {
    (*end)();  // the context ends now; its callback waits for a free thread
    co_return 7;
  };
  Result<int> r = Fail("not run");
  {
    Runtime rt(2);
    r = RunSync(asio::any_io_executor(asio::make_strand(rt.executor())), WithContext<int>(ctx, op(&cancel)));
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 7);
  release.set_value();  // the late callback runs now, after the caller's runtime is gone
  letLateCallbacksRun();
}

// A race still suspended when its caller's runtime goes is destroyed with it, unreturned. The
// context that ends afterwards, or drops its callbacks, must then find nothing of that runtime:
// on a strand (the race in place) and off one (the race through the context's Done), with the
// operation waiting on a timer or on one of the engine's channels.
TEST(Context, WithContextDestroyedWithItsRuntimeLeavesTheContextNothingOfIt) {
  for (bool onStrand : {true, false}) {
    for (bool onChannel : {false, true}) {
      SCOPED_TRACE(std::string(onStrand ? "on a strand" : "on the pool") + (onChannel ? ", channel" : ", timer"));
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      std::promise<void> started;
      auto op = [](std::promise<void>* started, bool onChannel) -> Task<Result<int>> {
        Signal never(co_await asio::this_coro::executor, 0);
        started->set_value();  // its wait starts in this same step
        if (onChannel) {
          (void)co_await never.async_receive(use_result);
        } else {
          co_await Sleep(std::chrono::hours(1));
        }
        co_return 7;
      };
      {
        Runtime rt(2);
        asio::any_io_executor ex = rt.executor();
        if (onStrand) ex = asio::make_strand(ex);
        bool finished = false;
        asio::co_spawn(ex, WithContext<int>(ctx, op(&started, onChannel)),
                       [&finished](std::exception_ptr, Result<int>) { finished = true; });
        started.get_future().wait();
        rt.Stop();
        EXPECT_FALSE(finished);
      }  // the race's frames go with the runtime
      EXPECT_EQ(ctx.RegisteredForTest(), 0u) << "the destroyed race left a callback on its context";
      cancel();  // a callback left behind would reach the destroyed runtime's strand now
      letLateCallbacksRun();
    }
  }
}

// A task still queued when its runtime goes may, as it is destroyed, queue another that holds a
// timer of one of its io threads. That one must go while that io_context's services are still there (the
// address sanitizer's build sees it otherwise).
TEST(RuntimeTest, TasksQueuedByDestroyedTasksGoBeforeTheIoContexts) {
  std::atomic<int> destroyed{0};
  {
    auto rt = std::make_unique<Runtime>(2);
    rt->Stop();  // nothing runs from here: every task below is destroyed unrun
    struct Late {
      std::shared_ptr<asio::steady_timer> timer;
      std::atomic<int>* destroyed;
      Late(Late&& o) noexcept : timer(std::move(o.timer)), destroyed(o.destroyed) { o.destroyed = nullptr; }
      Late(std::shared_ptr<asio::steady_timer> t, std::atomic<int>* d) : timer(std::move(t)), destroyed(d) {}
      ~Late() {
        if (destroyed) ++*destroyed;
      }
      void operator()() {}
    };
    struct First {
      Runtime* rt;
      std::atomic<int>* destroyed;
      First(First&& o) noexcept : rt(o.rt), destroyed(o.destroyed) { o.rt = nullptr; }
      First(Runtime* r, std::atomic<int>* d) : rt(r), destroyed(d) {}
      ~First() {
        if (!rt) return;
        ++*destroyed;
        auto timer = std::make_shared<asio::steady_timer>(rt->IoExecutors()[0], std::chrono::hours(1));
        asio::post(rt->io(), Late(std::move(timer), destroyed));
      }
      void operator()() {}
    };
    // Queued on an io thread, whose round comes after the control io_context's: the task it
    // queues there as it goes is destroyed by a later round, not by the io_context's destructor.
    asio::post(rt->IoExecutors()[0], First(rt.get(), &destroyed));
    rt.reset();
  }
  EXPECT_EQ(destroyed.load(), 2) << "both tasks were destroyed with the runtime";
}

TEST(Context, WithContextManyRacesOnAPool) {
  Runtime rt(8);
  auto body = [&]() -> Task<int> {
    int done = 0;
    for (int i = 0; i < 200; ++i) {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      auto op = [](int i) -> Task<Result<int>> {
        if (i % 2) co_await Sleep(std::chrono::microseconds(50));
        co_return i;
      };
      if (i % 3 == 0) cancel();
      auto r = co_await WithContext<int>(ctx, op(i));
      if (r) ++done;
      cancel();
    }
    co_return done;
  };
  std::vector<std::future<int>> runs;
  for (int t = 0; t < 8; ++t) runs.push_back(std::async(std::launch::async, [&] { return RunSync(rt.executor(), body()); }));
  // Every op whose context was cancelled before it started fails; every other one finishes,
  // since its context ends only after it returned.
  // That is every i in [0, 200) with i % 3 != 0.
  constexpr int kFinished = 200 - 67;
  for (auto& f : runs) EXPECT_EQ(f.get(), kFinished);
}

TEST(RunBlocking, CapturedStringsSurvive) {
  Runtime rt(4);
  auto task = [&]() -> Task<size_t> {
    size_t total = 0;
    for (int i = 0; i < 20; ++i) {
      std::string text(100 + i, 'x');  // long enough to live on the heap
      // Named first: g++ 12 destroys a capturing lambda temporary inside co_await twice.
      auto size = [text] { return text.size(); };
      total += co_await RunBlocking(rt.blocking(), std::move(size));
    }
    co_return total;
  };
  EXPECT_EQ(RunSync(rt.executor(), task()), 20u * 100 + 190);
}

// Look-ups that hang (a resolver that never answers) hold only the look-up pool: more of them
// than it has threads leave the blocking pool free, and file work there goes on at once.
TEST(RunLookup, HangingLookUpsQueueNoBlockingWork) {
  // Made before the runtime, so the look-ups still queued when the gate opens, which the
  // runtime's end runs, find them.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> hung{0};
  Runtime rt(2);
  auto lookUp = [](std::shared_future<void> gate, std::atomic<int>* hung) -> Task<void> {
    auto f = [gate, hung] {
      ++*hung;
      gate.wait();
      return 0;
    };
    (void)co_await RunLookup(std::move(f));
  };
  for (int i = 0; i < 8; ++i) asio::co_spawn(rt.executor(), lookUp(gate, &hung), logOnError);
  for (auto start = std::chrono::steady_clock::now(); hung.load() == 0 && std::chrono::steady_clock::now() - start < 5s;) {
    std::this_thread::yield();
  }
  ASSERT_GT(hung.load(), 0);
  auto fileWork = std::async(std::launch::async, [&rt] {
    auto work = []() -> Task<int> {
      auto f = [] { return 42; };
      co_return co_await RunBlocking(std::move(f));
    };
    return RunSync(rt.executor(), work());
  });
  const bool done = fileWork.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(done) << "file work queued behind hanging look-ups";
  EXPECT_LT(hung.load(), 8) << "the look-up pool is capped";
  release.set_value();
  if (done) EXPECT_EQ(fileWork.get(), 42);
}

TEST(Context, ValuesAndEarlierParentDeadline) {
  static const int key = 0;
  auto v = Context::WithValue(Context::Background(), &key, std::make_shared<int>(7));
  EXPECT_EQ(*std::static_pointer_cast<const int>(v.Value(&key)), 7);
  auto [p, c1] = Context::WithTimeout(v, 1h);
  auto [c, c2] = Context::WithTimeout(p, 2h);
  EXPECT_EQ(c.Deadline(), p.Deadline());
  EXPECT_EQ(*std::static_pointer_cast<const int>(c.Value(&key)), 7);
  c1();
  EXPECT_TRUE(c.IsDone());
  c2();
}

}  // namespace
}  // namespace lunvo

namespace lunvo {
namespace {

// What count() gives on a thread pinned to the first CPU; 0 when the pinning is refused.
unsigned onOneCpu(unsigned (*count)()) {
  unsigned got = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) got = count();
  });
  t.join();
  return got;
}

// A process pinned to fewer CPUs than the machine has sizes its pools by what it may use.
TEST(UsableCpusTest, FollowsTheAffinityMask) {
  EXPECT_GE(UsableCpus(), 1u);
  EXPECT_EQ(onOneCpu(UsableCpus), 1u);
}

// The default pool follows the usable CPUs up to its cap, and never has none.
TEST(UsableCpusTest, DefaultIoThreadsAreCapped) {
  EXPECT_EQ(DefaultIoThreads(), std::min(UsableCpus(), kMaxDefaultIoThreads));
  EXPECT_EQ(onOneCpu(DefaultIoThreads), 1u);
}

// Stopping the process-wide runtime ends its io threads before it returns: work still queued,
// such as a timer loop a test left behind, runs no more, so nothing touches the static objects
// that exit destroys next. Run in a child process, since the stop is for the whole process.
Task<void> tickForever(std::atomic<long>* ticks) {
  for (;;) {
    ticks->fetch_add(1);
    const bool slept = co_await Sleep(std::chrono::milliseconds(1));
    if (!slept) co_return;
  }
}

TEST(DefaultRuntimeDeathTest, StopEndsTheIoThreadsBeforeReturning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<long> ticks{0};
        asio::co_spawn(DefaultRuntime().executor(), tickForever(&ticks), asio::detached);
        if (!Eventually([] { return ticks.load() >= 5; })) std::_Exit(2);
        StopDefaultRuntime();
        const long atStop = ticks.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::fprintf(stderr, "ticks after the stop: %ld\n", ticks.load() - atStop);
        std::_Exit(ticks.load() == atStop ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ticks after the stop: 0");
}

}  // namespace
}  // namespace lunvo
