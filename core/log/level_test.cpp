/*
 * Checks the text forms of log levels in both directions: a table of inputs goes through
 * UnmarshalText, and a plain test covers String, MarshalText, JSON and fmt output.
 */
#include "log/level.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lunvo::log {
namespace {

struct ParseCase {
  std::string name;
  std::string text;
  std::optional<LogLevel> want;  // nullopt: "invalid log-level"
};

class ParseLevelTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseLevelTest, MatchesTable) {
  const ParseCase& c = GetParam();
  // Error is also the expected result of the "error" case, so that case alone would not notice a
  // parse that stores nothing; the other accepted names would.
  LogLevel level = LogLevel::Error;  // a failed parse must leave this unchanged
  auto r = UnmarshalText(c.text, level);
  if (c.want) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(level, *c.want);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid log-level");
    EXPECT_EQ(level, LogLevel::Error);
  }
}

// The rejected inputs show that abbreviations and empty text fail, that spaces are not trimmed,
// and that "unknown", which String returns for a bad value, does not parse back. The last argument
// names each test after its case, so the names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Log, ParseLevelTest,
                         testing::Values(ParseCase{"debug", "debug", LogLevel::Debug},
                                         ParseCase{"upper_info", "INFO", LogLevel::Info},
                                         ParseCase{"mixed_warning", "Warning", LogLevel::Warning},
                                         ParseCase{"error", "error", LogLevel::Error},
                                         ParseCase{"capital_silent", "Silent", LogLevel::Silent},
                                         ParseCase{"warn_abbreviation", "warn", std::nullopt},
                                         ParseCase{"empty", "", std::nullopt},
                                         ParseCase{"padded", " info", std::nullopt},
                                         ParseCase{"unknown_word", "unknown", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST(LevelTextTest, TextForms) {
  EXPECT_EQ(String(LogLevel::Debug), "debug");
  EXPECT_EQ(String(LogLevel::Info), "info");
  EXPECT_EQ(String(LogLevel::Warning), "warning");
  EXPECT_EQ(String(LogLevel::Error), "error");
  EXPECT_EQ(String(LogLevel::Silent), "silent");
  // 9 and -1 lie beyond the two ends of the valid range, 0 to 4.
  EXPECT_EQ(String(static_cast<LogLevel>(9)), "unknown");
  EXPECT_EQ(String(static_cast<LogLevel>(-1)), "unknown");
  EXPECT_EQ(MarshalText(LogLevel::Warning), "warning");
  EXPECT_EQ(nlohmann::json(LogLevel::Info).dump(), "\"info\"");
  EXPECT_EQ(fmt::format("{}", LogLevel::Error), "error");
}

}  // namespace
}  // namespace lunvo::log
