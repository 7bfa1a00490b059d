/*
 * Checks the offset arithmetic against a fake process clock, which makes the differences exact.
 * The offset is process-wide, so the fixture sets it back to zero after each test.
 */
#include "ntp/clock.h"

#include <memory>

#include <gtest/gtest.h>

namespace lunvo::ntp {
namespace {

using namespace std::chrono_literals;

class EngineClockTest : public testing::Test {
protected:
  void TearDown() override { SetOffset(0ns); }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ScopedClock scoped_{clock_};
};

TEST_F(EngineClockTest, ZeroOffsetIsTheProcessClock) {
  EXPECT_EQ(Now(), clock_->Wall());
  clock_->Advance(90s);
  EXPECT_EQ(Now(), clock_->Wall());
}

TEST_F(EngineClockTest, OffsetMovesNowAndResetRestoresIt) {
  SetOffset(2s);
  EXPECT_EQ(Offset(), 2s);
  EXPECT_EQ(Now() - clock_->Wall(), 2s);
  // Replaces the earlier offset instead of adding to it: the result is -1.5 s, not 0.5 s.
  SetOffset(-1500ms);
  EXPECT_EQ(Now() - clock_->Wall(), -1500ms);
  SetOffset(0ns);
  EXPECT_EQ(Now(), clock_->Wall());
}

}  // namespace
}  // namespace lunvo::ntp
