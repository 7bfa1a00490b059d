/*
 * Runs one table of inputs through PercentDecode in three modes, checking the decoded text of
 * accepted rows and, for refused ones, where the first broken escape lies.
 */
#include "common/base/percent.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo {
namespace {

TEST(PercentDecode, ModesAcceptAndRefuse) {
  const PercentMode strict{};
  const PercentMode query{.plusIsSpace = true};
  const PercentMode keep{.keepBadEscapes = true};
  struct Row {
    const char* name;
    PercentMode mode;
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
    // Read only for refused rows: "ab%4" breaks at 2 and spans the 2 bytes left, while "%4g%41"
    // breaks at 0 and spans 3.
    size_t at = 0, length = 0;
  };
  // The row with a zero byte gives its length, 3, since a std::string built from the bare literal
  // would end at that byte.
  const std::vector<Row> rows = {
      {"empty", strict, "", ""},
      {"plain", strict, "a-b_c.d~e", "a-b_c.d~e"},
      {"either case of digit", strict, "%2f%2F%41%7e", "//A~"},
      {"escaped percent is not read again", strict, "%2541", "%41"},
      {"every byte value", strict, "%00%FF%80", std::string("\x00\xff\x80", 3)},
      {"plus kept", strict, "a+b%2B", "a+b+"},
      {"plus is a blank in a query", query, "a+b%2B", "a b+"},
      {"escape cut at the end", strict, "ab%4", std::nullopt, 2, 2},
      {"lone percent at the end", strict, "ab%", std::nullopt, 2, 1},
      {"bad digit", strict, "%4g%41", std::nullopt, 0, 3},
      {"bad first digit", query, "x%g4", std::nullopt, 1, 3},
      {"bad escapes kept", keep, "%4g%41%", "%4gA%"},
      {"cut escape kept", keep, "100%4", "100%4"},
  };
  for (const auto& r : rows) {
    // No row expects 999, so a refusal that leaves err unfilled fails the checks below.
    PercentError err{999, 999};
    const auto got = PercentDecode(r.in, r.mode, &err);
    EXPECT_EQ(got, r.out) << r.name;
    if (!r.out) {
      EXPECT_EQ(err.at, r.at) << r.name;
      EXPECT_EQ(err.length, r.length) << r.name;
    }
  }
}

}  // namespace
}  // namespace lunvo
