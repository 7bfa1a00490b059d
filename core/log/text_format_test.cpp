/*
 * Checks the line-formatting functions directly, with fixed inputs and no log, clock or stream
 * involved. Two tables cover quoting and timestamps, and two single tests cover the colour switch
 * and the padding of the coloured form. Non-ASCII inputs are spelled as byte escapes, so the
 * expected bytes do not depend on the source encoding.
 */
#include "log/text_format.h"

#include <gtest/gtest.h>

namespace lunvo::log {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// An input value and its exact form on the line, including the surrounding quotes when it needs
// them.
struct ValueCase {
  std::string name;
  std::string in;
  std::string want;
};

class FormatValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(FormatValueTest, QuotesOnlyWhenNeeded) { EXPECT_EQ(FormatValue(GetParam().in), GetParam().want); }

// The NUL case gives its length, because a string built from a plain char pointer would end at the
// NUL. The literal after \xA0 is split so that b is not read as another hex digit. In "a\xff\xC3"
// the last byte announces a two-byte sequence that never comes, so it is escaped alone, just like
// FF.
INSTANTIATE_TEST_SUITE_P(
    Log, FormatValueTest,
    testing::Values(ValueCase{"letters_digits_bare", "abcXYZ019", "abcXYZ019"},
                    ValueCase{"allowed_punctuation_bare", "-./+@^_", "-./+@^_"},
                    ValueCase{"empty_bare", "", ""},
                    ValueCase{"space_quoted", "a b", "\"a b\""},
                    ValueCase{"colon_quoted", "a:b", "\"a:b\""},
                    ValueCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                    ValueCase{"named_controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
                    ValueCase{"other_controls_hex", std::string("\x01\x1b\x7f", 3), "\"\\x01\\x1b\\x7f\""},
                    ValueCase{"nul_byte", std::string("a\0b", 3), "\"a\\x00b\""},
                    ValueCase{"printable_unicode_kept", "caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},
                    ValueCase{"no_break_space_escaped", "a\xC2\xA0" "b", "\"a\\u00a0b\""},
                    ValueCase{"c1_control_escaped", "\xC2\x85", "\"\\u0085\""},
                    ValueCase{"invalid_utf8_bytes", "a\xff\xC3", "\"a\\xff\\xc3\""},
                    ValueCase{"overlong_encoding_invalid", "\xC0\xAF", "\"\\xc0\\xaf\""},
                    ValueCase{"astral_printable", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""}),
    [](const auto& info) { return info.param.name; });

// A UTC instant, the zone to show it in and the full expected text.
struct StampCase {
  std::string name;
  WallTime t;
  seconds offset;
  std::string want;
};

class FormatTimestampTest : public testing::TestWithParam<StampCase> {};

TEST_P(FormatTimestampTest, NineFractionDigitsAndZone) {
  EXPECT_EQ(FormatTimestamp(GetParam().t, GetParam().offset), GetParam().want);
}

const WallTime kBase = WallTime(seconds(1740792600));  // 2025-03-01T01:30:00Z

// In day_rollover, 01:30 plus 22:45 is 00:15 UTC on 2 March, and the zone's 1:45 makes it 02:00.
// In west_half_hour, 01:30 less 3:30 falls back to 22:00 on 28 February.
INSTANTIATE_TEST_SUITE_P(
    Log, FormatTimestampTest,
    testing::Values(
        StampCase{"utc_is_z", kBase, seconds(0), "2025-03-01T01:30:00.000000000Z"},
        StampCase{"nanoseconds", kBase + std::chrono::nanoseconds(1), seconds(0), "2025-03-01T01:30:00.000000001Z"},
        StampCase{"east_offset", kBase + std::chrono::milliseconds(123), hours(8),
                  "2025-03-01T09:30:00.123000000+08:00"},
        StampCase{"west_half_hour", kBase, -(hours(3) + minutes(30)), "2025-02-28T22:00:00.000000000-03:30"},
        StampCase{"day_rollover", kBase + hours(22) + minutes(45), hours(1) + minutes(45),
                  "2025-03-02T02:00:00.000000000+01:45"},
        StampCase{"leap_day", WallTime(seconds(1709164800)), seconds(0), "2024-02-29T00:00:00.000000000Z"}),
    [](const auto& info) { return info.param.name; });

// The text is not read as a boolean: "false" turns colour on, as does anything else that differs
// from "0".
TEST(ColorFromEnvironmentTest, OnlyForcedColourCounts) {
  EXPECT_FALSE(ColorFromEnvironment(nullptr));
  EXPECT_FALSE(ColorFromEnvironment("0"));
  EXPECT_TRUE(ColorFromEnvironment("1"));
  EXPECT_TRUE(ColorFromEnvironment(""));
  EXPECT_TRUE(ColorFromEnvironment("false"));
}

TEST(FormatLineTest, ColourPaddingCountsCharactersNotBytes) {
  // 3 characters in 6 bytes: padded with 41 spaces.
  const std::string msg = "\xC3\xA9\xC3\xA9\xC3\xA9";
  // 44 - 3 gives the 41 spaces, where counting bytes would give 38; the one before the newline is
  // added separately.
  EXPECT_EQ(FormatLine(kBase, seconds(0), LogLevel::Info, msg, true),
            "\x1b[36mINFO\x1b[0m[2025-03-01T01:30:00.000000000Z] " + msg + std::string(41, ' ') + " \n");
}

}  // namespace
}  // namespace lunvo::log
