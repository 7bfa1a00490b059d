#include "common/singledo/singledo.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo::common::singledo {
namespace {

using namespace std::chrono_literals;
using lunvo::common::base::testing::Eventually;

struct CacheStep {
  Duration advance;  // clock moves this much before the call
  bool runs;         // fn runs (not served from the cache)
};

struct CacheCase {
  std::string name;
  bool fail;  // fn returns an error instead of a value
  std::vector<CacheStep> steps;
};

class SingleCacheTest : public testing::TestWithParam<CacheCase> {};

TEST_P(SingleCacheTest, ServesResultForItsLifetime) {
  const auto& c = GetParam();
  auto clock = std::make_shared<FakeClock>();
  Single<int> s(1s, clock);
  int calls = 0;
  // The run number goes into the value or the error text, so a stale result differs from a new
  // one.
  auto fn = [&]() -> lunvo::Result<int> {
    ++calls;
    if (c.fail) return Fail("down " + std::to_string(calls));
    return calls;
  };
  int expectCalls = 0;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    clock->Advance(c.steps[i].advance);
    if (c.steps[i].runs) ++expectCalls;
    auto [v, err, shared] = s.Do(fn);
    EXPECT_EQ(calls, expectCalls) << "step " << i;
    // Shared is also true for an answer from the cache, not only for a joined call.
    EXPECT_EQ(shared, !c.steps[i].runs) << "step " << i;
    if (c.fail) {
      ASSERT_TRUE(err) << "step " << i;
      EXPECT_EQ(err.message(), "down " + std::to_string(expectCalls));
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(v, expectCalls) << "step " << i;
    }
  }
}

// With a wait of 1s, the third step finds a result 999ms old and is served; one more millisecond
// makes its age exactly 1s, which is no longer below the wait, so the function runs again. That
// run restarts the lifetime, and 500ms later its result is served.
INSTANTIATE_TEST_SUITE_P(Single, SingleCacheTest, testing::Values(
    CacheCase{"value_cached_for_one_second", false,
              {{0ms, true}, {0ms, false}, {999ms, false}, {1ms, true}, {500ms, false}}},
    CacheCase{"error_cached_like_a_value", true, {{0ms, true}, {999ms, false}, {1ms, true}}}),
    [](const auto& info) { return info.param.name; });

TEST(SingleTest, ZeroWaitNeverCachesButSharesARunningCall) {
  Single<int> s(0s);
  std::atomic<int> calls{0};
  EXPECT_EQ(std::get<0>(s.Do([&]() -> lunvo::Result<int> { return ++calls; })), 1);
  EXPECT_EQ(std::get<0>(s.Do([&]() -> lunvo::Result<int> { return ++calls; })), 2);

  std::latch started(1);
  xsync::Latch gate;
  auto first = std::async(std::launch::async, [&] {
    return s.Do([&]() -> lunvo::Result<int> {
      started.count_down();
      gate.Wait();
      return ++calls;
    });
  });
  started.wait();
  auto joined = std::async(std::launch::async, [&] { return s.Do([&]() -> lunvo::Result<int> { return -1; }); });
  ASSERT_TRUE(Eventually([&] { return s.Joined() == 1; }));
  gate.Open();
  auto [v1, e1, sh1] = first.get();
  auto [v2, e2, sh2] = joined.get();
  EXPECT_EQ(v1, 3);
  EXPECT_FALSE(sh1);
  EXPECT_EQ(v2, 3);
  EXPECT_TRUE(sh2);
}

TEST(SingleTest, ResetDuringACallKeepsItsResult) {
  auto clock = std::make_shared<FakeClock>();
  Single<int> s(1s, clock);
  std::latch started(1);
  xsync::Latch gate;
  auto first = std::async(std::launch::async, [&] {
    return s.Do([&]() -> lunvo::Result<int> {
      started.count_down();
      gate.Wait();
      return 11;
    });
  });
  started.wait();
  s.Reset();
  auto joined = std::async(std::launch::async, [&] { return s.Do([]() -> lunvo::Result<int> { return -1; }); });
  ASSERT_TRUE(Eventually([&] { return s.Joined() == 1; })) << "Reset must not drop the running call";
  gate.Open();
  EXPECT_EQ(std::get<0>(first.get()), 11);
  EXPECT_EQ(std::get<0>(joined.get()), 11);
  // The call's result was cached when it ended.
  auto [v, err, shared] = s.Do([]() -> lunvo::Result<int> { return -2; });
  EXPECT_EQ(v, 11);
  EXPECT_TRUE(shared);
  s.Reset();
  EXPECT_EQ(std::get<0>(s.Do([]() -> lunvo::Result<int> { return 12; })), 12);
}

TEST(SingleTest, FaultBecomesACachedError) {
  auto clock = std::make_shared<FakeClock>();
  Single<int> s(1s, clock);
  auto [v, err, shared] = s.Do([]() -> lunvo::Result<int> { throw std::runtime_error("broken"); });
  ASSERT_TRUE(singleflight::IsPanicError(err));
  // A search with rfind from position 0 is a prefix check; the stack text after the empty line
  // varies and is not compared.
  EXPECT_EQ(err.message().rfind("broken\n\n", 0), 0u);
  auto [v2, err2, shared2] = s.Do([]() -> lunvo::Result<int> { return 1; });
  EXPECT_TRUE(err2.SameAs(err));
  EXPECT_TRUE(shared2);
}

TEST(SingleTest, AsyncCallersShareAndCache) {
  Runtime rt(2);
  auto clock = std::make_shared<FakeClock>();
  Single<int> s(1s, clock);
  int calls = 0;
  auto fn = [&]() -> Task<lunvo::Result<int>> { co_return ++calls; };
  auto [v1, e1, sh1] = RunSync(rt.executor(), s.DoAsync(fn));
  auto [v2, e2, sh2] = RunSync(rt.executor(), s.DoAsync(fn));
  EXPECT_EQ(v1, 1);
  EXPECT_FALSE(sh1);
  EXPECT_EQ(v2, 1);
  EXPECT_TRUE(sh2);
  // The age is now exactly the wait, so the third call runs the function again.
  clock->Advance(1s);
  EXPECT_EQ(std::get<0>(RunSync(rt.executor(), s.DoAsync(fn))), 2);
}

}  // namespace
}  // namespace lunvo::common::singledo
