/*
 * Runs Match over a table of pattern, text and expected result, with each row reported as a test
 * of its own, and then over one large input built to provoke heavy backtracking. The rows pair a
 * matching case with a near miss where the rule has an edge, such as "?" against one, zero and two
 * bytes.
 */
#include "component/wildcard/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace lunvo::component::wildcard {
namespace {

struct Case {
  std::string name, pattern, text;
  bool match;
};

class WildcardTest : public testing::TestWithParam<Case> {};

TEST_P(WildcardTest, MatchesTable) {
  const auto& c = GetParam();
  EXPECT_EQ(Match(c.pattern, c.text), c.match);
}

// The row "*ab*ab" against "aabxab" needs both stars to grow: the first takes the leading "a"
// after "ab" fails at the start, and the second takes the "x".
INSTANTIATE_TEST_SUITE_P(
    Wildcard, WildcardTest,
    testing::Values(Case{"empty_pattern_empty_text", "", "", true}, Case{"empty_pattern_text", "", "a", false},
                    Case{"star_empty", "*", "", true}, Case{"star_any", "*", "anything.at.all", true},
                    Case{"equal", "a.b", "a.b", true}, Case{"star_dot_suffix_sub", "*.shop.example", "a.shop.example", true},
                    Case{"star_dot_suffix_bare", "*.shop.example", "shop.example", false},
                    Case{"star_spans_dots", "*.example", "a.b.example", true},
                    Case{"question_one", "a?c", "abc", true}, Case{"question_not_zero", "a?c", "ac", false},
                    Case{"question_not_two", "a?c", "abbc", false}, Case{"case_counts", "ABC", "abc", false},
                    Case{"star_middle", "a*c", "abbbbc", true}, Case{"star_middle_no_end", "a*c", "abbbbd", false},
                    Case{"backtrack_needed", "*ab*ab", "aabxab", true}, Case{"trailing_stars", "a**", "a", true},
                    Case{"question_star_mix", "?*?", "ab", true}, Case{"question_star_short", "?*?", "a", false},
                    Case{"path_folder", "c:/users/*/app.exe", "c:/users/bob/app.exe", true}),
    [](const auto& info) { return info.param.name; });

TEST(Wildcard, HostilePatternEndsQuickly) {
  // Exponential for a naive backtracking matcher; linear-ish here. A failure would show as a
  // hang caught by the test time-out, not a timing assertion.
  std::string text(20000, 'a');
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  // No "b" occurs in the text, so the match must fail, and it does so only once the last star has
  // run to the end.
  pattern += "b";
  EXPECT_FALSE(Match(pattern, text));
}

}  // namespace
}  // namespace lunvo::component::wildcard
