#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>

#include "common/base/async.h"
#include "common/base/testing/testing.h"
#include "hub/route/internal.h"

namespace lunvo::hub::route {
namespace {

size_t threadCount() {
  namespace fs = std::filesystem;
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// The restart's start of the new executable waits for its reply on a timer of the control
// executor and then runs on the blocking pool: no thread is made for it.
TEST(ScheduleAfter, ActsOnTheBlockingPoolAfterTheDelayWithoutAThreadOfItsOwn) {
  auto& runtime = DefaultRuntime();
  const size_t before = threadCount();
  std::atomic<bool> ran{false}, onPool{false};
  std::atomic<size_t> during{0};
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> waited{};
  ScheduleAfter(runtime.control(), kRestartDelay, [&] {
    waited = std::chrono::steady_clock::now() - start;
    during = threadCount();
    onPool = runtime.blocking().get_executor().running_in_this_thread();
    ran = true;
  });
  EXPECT_EQ(threadCount(), before);
  ASSERT_TRUE(common::base::testing::Eventually([&] { return ran.load(); }));
  EXPECT_TRUE(onPool.load());
  EXPECT_EQ(during.load(), before);
  EXPECT_GE(waited.load(), kRestartDelay);
}

}  // namespace
}  // namespace lunvo::hub::route
