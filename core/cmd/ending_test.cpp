#include "cmd/ending.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>

#include "common/base/testing/testing.h"

namespace lunvo::cmd {
namespace {

using namespace std::chrono_literals;

size_t threadCount() {
  namespace fs = std::filesystem;
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// The bounded clean-up runs on the runtime's blocking pool: it finishes in time, or the caller
// goes on without it (the work goes on to its end), and no thread is made either way.
TEST(Ending, RunWithinUsesTheBlockingPool) {
  Runtime rt(1);
  const size_t before = threadCount();
  std::atomic<bool> onPool{false};
  std::atomic<size_t> during{0};
  EXPECT_TRUE(RunWithin(rt.blocking(), [&] {
    onPool = rt.blocking().get_executor().running_in_this_thread();
    during = threadCount();
  }, 10s));
  EXPECT_TRUE(onPool.load());
  EXPECT_EQ(during.load(), before);

  std::atomic<bool> release{false}, ended{false};
  EXPECT_FALSE(RunWithin(rt.blocking(), [&] {
    (void)common::base::testing::Eventually([&] { return release.load(); });
    ended = true;
  }, 0ms));
  EXPECT_EQ(threadCount(), before);
  release = true;
  EXPECT_TRUE(common::base::testing::Eventually([&] { return ended.load(); }));
  rt.Stop();
}

Task<std::pair<int, bool>> nextSignal(asio::signal_set* signals, Runtime* rt) {
  const int n = co_await NextTerminationSignal(*signals);
  co_return std::pair{n, rt->io().get_executor().running_in_this_thread()};
}

// The termination signals come to a task on the control executor, not to a thread of their
// own: one raised before the wait is kept for it, and each wait takes the next one.
TEST(Ending, TerminationSignalsComeToTheControlExecutor) {
  Runtime rt(1);
  const size_t before = threadCount();
  auto signals = CatchTerminationSignals(rt.control());
  ASSERT_TRUE(signals) << signals.error().message();
  EXPECT_EQ(threadCount(), before);
  for (int s : {SIGTERM, SIGINT}) {
    struct sigaction sa{};
    ASSERT_EQ(::sigaction(s, nullptr, &sa), 0);
    EXPECT_NE(sa.sa_flags & SA_RESTART, 0) << "a signal would fail other threads' blocking calls with EINTR";
  }
  ASSERT_EQ(::raise(SIGTERM), 0);
  auto first = RunSync(rt.control(), nextSignal(signals->get(), &rt));
  EXPECT_EQ(first.first, SIGTERM);
  EXPECT_TRUE(first.second);
  ASSERT_EQ(::raise(SIGINT), 0);
  auto second = RunSync(rt.control(), nextSignal(signals->get(), &rt));
  EXPECT_EQ(second.first, SIGINT);
  EXPECT_EQ(threadCount(), before);
  signals->reset();
  rt.Stop();
}

}  // namespace
}  // namespace lunvo::cmd
