/*
 * Checks the delay arithmetic of Backoff and the rule by which Do decides to wait. The delays are
 * compared exactly with jitter off and by range with it on. The SlowDown tests drive Do through a
 * fixture that counts the runs of op, and use hour-long delays or ended contexts so that a wait
 * shows up as an error or a missing run instead of as elapsed time.
 */
#include "component/slowdown/slowdown.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::component::slowdown {
namespace {

using namespace std::chrono_literals;

struct BackoffCase {
  // Also becomes the suffix of the generated test name, so it must be unique and hold just
  // letters, digits and underscores.
  std::string name;
  Backoff b;
  std::vector<std::pair<double, Duration>> attempts;  // attempt -> exact delay
};

class BackoffTest : public testing::TestWithParam<BackoffCase> {};

TEST_P(BackoffTest, ForAttempt) {
  const auto& c = GetParam();
  for (auto [a, want] : c.attempts) EXPECT_EQ(c.b.ForAttempt(a), want) << "attempt " << a;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// With the zero value, attempt 7 would be 100 ms * 2^7 = 12.8 s and is cut to 10 s. For attempts
// 400 and 1e6 with factor 10 the power overflows to infinity, which must give Max and must not
// reach the integer cast.
INSTANTIATE_TEST_SUITE_P(Slowdown, BackoffTest, testing::Values(
    BackoffCase{"zero_value", Backoff(),
                {{0, 100ms}, {1, 200ms}, {2, 400ms}, {3, 800ms}, {4, 1600ms}, {5, 3200ms},
                 {6, 6400ms}, {7, 10s}, {1000, 10s}}},
    BackoffCase{"min_not_below_max", Backoff(2, false, 10s, 10s), {{0, 10s}, {5, 10s}}},
    BackoffCase{"min_above_max", Backoff(2, false, 20s, 5s), {{0, 5s}, {3, 5s}}},
    BackoffCase{"default_min_above_max", Backoff(2, false, 0ms, 50ms), {{0, 50ms}, {4, 50ms}}},
    BackoffCase{"factor_zero_is_two", Backoff(0, false, 10ms, 1s), {{0, 10ms}, {3, 80ms}}},
    BackoffCase{"factor_negative_is_two", Backoff(-3, false, 10ms, 1s), {{3, 80ms}}},
    BackoffCase{"factor_nan_is_two", Backoff(kNaN, false, 10ms, 1s), {{3, 80ms}}},
    BackoffCase{"factor_one_stays_at_min", Backoff(1, false, 10ms, 1s), {{0, 10ms}, {50, 10ms}}},
    BackoffCase{"huge_attempt_clamps", Backoff(10, false, 1s, 1h), {{1e6, 1h}, {400, 1h}}}),
    [](const auto& info) { return info.param.name; });

TEST(BackoffJitterTest, StaysWithinRange) {
  Backoff b(2, true, 10ms, 1s);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(b.ForAttempt(0), 10ms) << "the jitter span of attempt 0 is empty";
    const Duration d3 = b.ForAttempt(3);
    EXPECT_GE(d3, 10ms);
    EXPECT_LT(d3, 80ms);
    // Unjittered, attempt 7 is 10 ms * 128 = 1280 ms, so a large random factor lands on the clamp
    // and exactly 1 s is a legal result.
    const Duration d7 = b.ForAttempt(7);
    EXPECT_GE(d7, 10ms);
    EXPECT_LE(d7, 1s);
  }
}

TEST(BackoffTest, Counter) {
  Backoff b;
  b.AddAttempt();
  b.AddAttempt();
  EXPECT_EQ(b.Attempt(), 2.0);
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0.0);
}

class SlowDownTest : public testing::Test {
protected:
  // Do keeps the closure as op in its own coroutine frame, so the captures stay alive while the
  // inner task runs.
  Result<int> run(SlowDown& s, const Context& ctx, bool succeed) {
    return RunSync(rt.executor(), Do<int>(s, ctx, [&, succeed]() -> Task<Result<int>> {
      ++runs;
      if (succeed) co_return 1;
      co_return std::unexpected(Error::New("dial failed"));
    }));
  }
  Context ended() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    return ctx;
  }
  Runtime rt{2};
  // Counts the starts of op, which tells a failure of op itself from a wait that was cut short
  // before it.
  int runs = 0;
};

TEST_F(SlowDownTest, WaitWithEndedContextReturnsAtOnce) {
  SlowDown s(Backoff(2, false, 1h, 2h));
  auto e = RunSync(rt.executor(), s.Wait(ended()));
  EXPECT_TRUE(e.Is(errors::Canceled()));
}

TEST_F(SlowDownTest, WaitsOnlyAfterMoreThanTenFailures) {
  SlowDown s(Backoff(2, false, 1h, 2h));  // any wait would outlast the test
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(run(s, Context::Background(), false));
  // 10 failures: no wait, so op runs even with an ended context.
  auto r10 = run(s, ended(), false);
  ASSERT_FALSE(r10);
  EXPECT_EQ(r10.error().message(), "dial failed");
  EXPECT_EQ(runs, 11);
  // 11 failures: Do waits first, and the ended context stops it before op runs.
  auto r11 = run(s, ended(), true);
  ASSERT_FALSE(r11);
  EXPECT_TRUE(r11.error().Is(errors::Canceled()));
  EXPECT_EQ(runs, 11);
}

TEST_F(SlowDownTest, SuccessRestartsAtAttemptZero) {
  // Attempt 0 waits 1 ms, attempt 1 would wait 1 s.
  SlowDown s(Backoff(1000, false, 1ms, 10s));
  for (int i = 0; i < 11; ++i) run(s, Context::Background(), false);
  ASSERT_TRUE(run(s, Context::Background(), true));  // waits attempt 0, then resets
  for (int i = 0; i < 11; ++i) run(s, Context::Background(), false);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 500ms);
  auto r = run(s, ctx, true);
  cancel();
  EXPECT_TRUE(r) << "the wait after a success uses attempt 0 again";
  // 11 failures, 1 success, 11 failures and 1 success make 24 runs, so no run was dropped by a
  // wait.
  EXPECT_EQ(runs, 24);
}

}  // namespace
}  // namespace lunvo::component::slowdown
