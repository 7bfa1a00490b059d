#include "common/base/token_bucket.h"

#include <gtest/gtest.h>

namespace lunvo {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, CapacityAboveTheRateAllowsABurst) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  TokenBucket b(1000, 3000, t0);
  EXPECT_EQ(b.Take(3000, t0), 0ns);
  EXPECT_EQ(b.Take(1000, t0), 1s);
  // Ten seconds refill at most the capacity.
  EXPECT_EQ(b.Take(4000, t0 + 11s), 1s);
}

TEST(TokenBucket, ClockSteppingBackRefillsNothingAndTakesNothingBack) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  TokenBucket b(1000, t0);
  EXPECT_EQ(b.Take(500, t0), 0ns);
  EXPECT_EQ(b.Take(0, t0 - 5s), 0ns);  // still 500 left
  EXPECT_EQ(b.Take(1000, t0 - 5s), 500ms);
  // The refill counts from the latest time seen.
  EXPECT_EQ(b.Take(0, t0 + 500ms), 0ns);
}

}  // namespace
}  // namespace lunvo
