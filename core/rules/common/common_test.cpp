/*
 * Checks the case helpers on ASCII, Cyrillic, Greek and accented Latin text, and on bytes that are
 * not valid UTF-8. EqualFold is driven by a table; the two mapping functions share one plain test.
 */
#include <gtest/gtest.h>

#include <string>

#include "rules/common/base.h"

namespace lunvo::rules::common {
namespace {

struct FoldCase {
  std::string name, a, b;
  bool equal;
};

class EqualFoldTest : public ::testing::TestWithParam<FoldCase> {};

// Both argument orders are tried, because the result must not depend on which text is longer or
// holds the invalid byte.
TEST_P(EqualFoldTest, MatchesTable) {
  const auto& c = GetParam();
  EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
  EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
}

INSTANTIATE_TEST_SUITE_P(
    Text, EqualFoldTest,
    ::testing::Values(FoldCase{"ascii", "Chrome.exe", "chrome.EXE", true},
                      FoldCase{"different", "chrome.exe", "chrome.ex", false},
                      FoldCase{"cyrillic", "Браузер", "бРАУЗЕР", true},
                      FoldCase{"greek", "ΣΟΦΊΑ", "σοφία", true},
                      FoldCase{"accented", "Éditeur", "éditeur", true},
                      FoldCase{"accent_differs", "editeur", "éditeur", false},
                      FoldCase{"invalid_bytes_equal", "a\xff", "A\xff", true},
                      FoldCase{"invalid_bytes_differ", "a\xff", "a\xfe", false},
                      FoldCase{"empty", "", "", true}),
    [](const auto& info) { return info.param.name; });

TEST(Text, CaseMapping) {
  EXPECT_EQ(ToLower("Shop.EXAMPLE"), "shop.example");
  EXPECT_EQ(ToLower("ÄÖÜ.Example"), "äöü.example");
  EXPECT_EQ(ToUpper("domain-suffix"), "DOMAIN-SUFFIX");
  // 0xC3 announces a two-byte letter but the text ends there, so the byte has to come through
  // untouched.
  EXPECT_EQ(ToLower(std::string("a\xc3")), std::string("a\xc3"));  // a cut sequence is kept
}

}  // namespace
}  // namespace lunvo::rules::common
