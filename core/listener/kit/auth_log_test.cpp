// The failed-authentication warnings: one line per source per window, the next one carrying the
// count held back, and a bounded table of sources.
#include "listener/kit/auth_log.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace lunvo::listener::kit {
namespace {

using namespace std::chrono_literals;

IpAddr ip(const char* s) { return *IpAddr::Parse(s); }

TEST(FailedAuthLog, OneLinePerSourcePerWindow) {
  // Each step: advance the clock, then one failure from a source; the line it gives, if any.
  struct Step {
    Duration advance;
    const char* source;
    std::optional<std::string> want;
  };
  const Step steps[] = {
      {0s, "192.0.2.1", "bad"},
      {1s, "192.0.2.1", std::nullopt},
      {1s, "192.0.2.1", std::nullopt},
      {0s, "192.0.2.2", "bad"},  // another source has a window of its own
      {7999ms, "192.0.2.1", std::nullopt},  // 9.999 s into the window
      {1ms, "192.0.2.1", "bad (3 more from 192.0.2.1 in the last 10s)"},
      {10s, "192.0.2.1", "bad"},  // a window with nothing held back gives the line alone
      {0s, "::ffff:192.0.2.1", std::nullopt},  // the mapped form is the same source
      {30s, "192.0.2.2", "bad"},
      {10s, "192.0.2.1", "bad (1 more from 192.0.2.1 in the last 10s)"},
  };
  auto clock = std::make_shared<FakeClock>();
  FailedAuthLog limiter(clock);
  int i = 0;
  for (const auto& s : steps) {
    clock->Advance(s.advance);
    EXPECT_EQ(limiter.Admit(ip(s.source), "bad"), s.want) << "step " << i;
    ++i;
  }
}

TEST(FailedAuthLog, TheTableForgetsTheLeastRecentSource) {
  auto clock = std::make_shared<FakeClock>();
  FailedAuthLog limiter(clock, 3);
  for (const char* s : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) ASSERT_TRUE(limiter.Admit(ip(s), "x"));
  // .1 heard again (held back), so .2 is now the least recent.
  EXPECT_FALSE(limiter.Admit(ip("192.0.2.1"), "x"));
  EXPECT_TRUE(limiter.Admit(ip("192.0.2.4"), "x"));
  EXPECT_EQ(limiter.Sources(), 3u);
  EXPECT_TRUE(limiter.Admit(ip("192.0.2.2"), "x")) << ".2 was forgotten: a fresh window";
  EXPECT_FALSE(limiter.Admit(ip("192.0.2.4"), "x")) << ".4 is still remembered";
  EXPECT_EQ(limiter.Sources(), 3u);
}

TEST(FailedAuthLog, TheTableStaysWithinItsBound) {
  auto clock = std::make_shared<FakeClock>();
  FailedAuthLog limiter(clock);
  for (uint32_t i = 0; i < 3 * kFailedAuthLogSources; ++i) (void)limiter.Admit(IpAddr::V4(0x0a000000u + i), "x");
  EXPECT_EQ(limiter.Sources(), kFailedAuthLogSources);
}

TEST(FailedAuthLog, WarnLogsTheAdmittedLines) {
  auto clock = std::make_shared<FakeClock>();
  FailedAuthLog limiter(clock);
  lunvo::testing::LogCapture logs;
  const Addr from = Addr::FromIp("tcp", ip("198.51.100.7"), 4000);
  for (int i = 0; i < 5; ++i) limiter.Warn(from, "[X] bad from 198.51.100.7");
  clock->Advance(kFailedAuthLogWindow);
  limiter.Warn(from, "[X] bad from 198.51.100.7");
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning),
            (std::vector<std::string>{"[X] bad from 198.51.100.7",
                                      "[X] bad from 198.51.100.7 (4 more from 198.51.100.7 in the last 10s)"}));
}

}  // namespace
}  // namespace lunvo::listener::kit
