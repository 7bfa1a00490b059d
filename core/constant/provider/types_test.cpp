// Text forms and parsers of the provider enumerations: one table per enumeration.

#include "constant/provider/types.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "constant/enum_texts_test.h"

namespace lunvo::constant::provider {
namespace {

using constant::enum_texts::expectTexts;

// Raw numbers pin each enumerator's value as well as its text; 4 is the first value past the end,
// and -1 covers the signed underlying type.
TEST(VehicleTypeTest, TextTable) {
  expectTexts<VehicleType>({{0, "File"}, {1, "HTTP"}, {2, "Compatible"}, {3, "Inline"}, {4, "Unknown"},
                            {-1, "Unknown"}});
}

TEST(ProviderTypeTest, TextTable) {
  expectTexts<ProviderType>({{0, "Proxy"}, {1, "Rule"}, {2, "Unknown"}, {-1, "Unknown"}});
}

TEST(RuleBehaviorTest, TextAndByteForms) {
  expectTexts<RuleBehavior>({{0, "Domain"}, {1, "IPCIDR"}, {2, "Classical"}, {3, "Unknown"}});
  // The gap values 3 and 7 and the negative -1 must all give 255, never a truncated form of the
  // number itself.
  const std::vector<std::pair<int64_t, uint8_t>> bytes = {{0, 0}, {1, 1}, {2, 2}, {3, 255}, {7, 255}, {-1, 255}};
  for (auto [value, want] : bytes) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Byte(static_cast<RuleBehavior>(value)), want);
  }
}

TEST(RuleFormatTest, TextTable) {
  expectTexts<RuleFormat>({{0, "YamlRule"}, {1, "TextRule"}, {2, "UrsRule"}, {3, "Unknown"}});
}

struct ParseRow {
  std::string_view text;
  // Held as a number so one row type serves both parsers.
  std::optional<int64_t> want;  // nullopt: must fail
};

// The capitalised rows are the texts String prints, so this keeps printed names and configuration
// words apart. The empty text must fail here, unlike in the format parser.
TEST(RuleBehaviorTest, ParserIsExact) {
  const std::vector<ParseRow> rows = {{"domain", 0},          {"ipcidr", 1},          {"classical", 2},
                                      {"Domain", std::nullopt}, {"IPCIDR", std::nullopt}, {"", std::nullopt},
                                      {"classic", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = ParseBehavior(row.text);
    if (row.want) {
      // ASSERT rather than EXPECT: it leaves the test before *r is read from a failed result.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(static_cast<int64_t>(*r), *row.want);
    } else {
      ASSERT_FALSE(r.has_value());
      // The message must carry the rejected text unchanged; for the empty row it ends right after
      // the colon and space.
      EXPECT_EQ(r.error().message(), fmt::format("unsupported behavior type: {}", row.text));
    }
  }
}

TEST(RuleFormatTest, ParserIsExactAndTakesAbsentAsYaml) {
  // The empty row expects 0, the same value as "yaml", while "yml" shows that the common short
  // spelling is not an alias.
  const std::vector<ParseRow> rows = {{"", 0},   {"yaml", 0},           {"text", 1},
                                      {"urs", 2}, {"URS", std::nullopt}, {"YAML", std::nullopt},
                                      {"yml", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = ParseRuleFormat(row.text);
    if (row.want) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(static_cast<int64_t>(*r), *row.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), fmt::format("unsupported format type: {}", row.text));
    }
  }
}

// Passes the enumerators straight to fmt without calling String, so the formatter has to give the
// same text.
TEST(ProviderEnumFormatTest, LogLinesPrintTheTextForm) {
  EXPECT_EQ(fmt::format("{}/{}/{}/{}", VehicleType::HTTP, ProviderType::Rule, RuleBehavior::Classical,
                        RuleFormat::UrsRule),
            "HTTP/Rule/Classical/UrsRule");
}

}  // namespace
}  // namespace lunvo::constant::provider
