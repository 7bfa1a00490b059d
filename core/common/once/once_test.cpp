/*
 * Checks that Once runs its action once until Reset, also under concurrent calls, and that a
 * throwing action does not count as a run.
 */
#include "common/once/once.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::common::once {
namespace {

TEST(OnceTest, ResetRunsTheActionAgain) {
  Once o;
  int runs = 0;
  o.Do([&] { ++runs; });
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  Reset(o);
  o.Do([&] { ++runs; });
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
  Reset(o);  // resetting twice is harmless
  Reset(o);
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 3);
}

TEST(OnceTest, ConcurrentRunsRunTheActionOnce) {
  Once o;
  std::atomic<int> runs{0};
  std::vector<std::thread> ts;
  // Threads that lose the race wait on the mutex, then see the flag set and skip the action.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { o.Do([&] { runs.fetch_add(1); }); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(OnceTest, ThrowingActionLeavesGuardUnset) {
  Once o;
  EXPECT_THROW(o.Do([] { throw std::runtime_error("boom"); }), std::runtime_error);
  int runs = 0;
  // The exception left Do before the flag was stored, so this call runs.
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace lunvo::common::once
