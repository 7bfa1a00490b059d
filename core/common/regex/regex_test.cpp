/*
 * Table-driven checks of Regexp from pattern to result. Each table row becomes its own named test:
 * the fixture hands the row to the body, which compiles the pattern and then compares the match or
 * the replaced text with the row's expectation. Two plain tests cover the error paths, a pattern
 * that does not compile and a replacement target that names a missing group.
 */
#include "common/regex/regex.h"

#include <gtest/gtest.h>

namespace lunvo::common::regex {
namespace {

struct MatchCase {
  std::string_view name;
  std::string_view pattern;
  std::string_view subject;
  bool match;
};

class RegexMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(RegexMatchTest, MatchesAnywhere) {
  const auto& c = GetParam();
  auto re = Regexp::Compile(c.pattern);
  // Stops the test here on a compile error, since the next line dereferences the result.
  ASSERT_TRUE(re) << re.error().message();
  EXPECT_EQ(re->MatchString(c.subject), c.match);
}

// The negative_lookbehind subject needs its single digit: in "node-12" the search could start at
// the 2, which follows "1" and not "node-", and would match. The row name becomes part of the test
// name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Regex, RegexMatchTest,
    testing::Values(MatchCase{"substring", "HK", "us-HK-01", true},
                    MatchCase{"empty_pattern_matches_all", "", "anything", true},
                    MatchCase{"case_sensitive", "hk", "HK", false},
                    MatchCase{"lookahead", "^(?=.*HK)(?!.*IPLC)", "HK IEPL", true},
                    MatchCase{"negative_lookahead", "^(?=.*HK)(?!.*IPLC)", "HK IPLC", false},
                    MatchCase{"lookbehind", "(?<=node-)\\d+", "node-12", true},
                    MatchCase{"negative_lookbehind", "(?<!node-)\\d+$", "node-7", false},
                    MatchCase{"unicode", "香港", "🇭🇰 香港 01", true},
                    // Catastrophic backtracking gives up under the limits: no match, no hang.
                    MatchCase{"limit_hit_is_no_match", "^(a+)+$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Regex, CompileErrorNamesPattern) {
  auto re = Regexp::Compile("(unclosed");
  ASSERT_FALSE(re);
  EXPECT_NE(re.error().message().find("(unclosed"), std::string::npos);
}

struct ReplaceCase {
  std::string_view name;
  std::string_view pattern, subject, target, want;
};

class RegexReplaceTest : public testing::TestWithParam<ReplaceCase> {};

TEST_P(RegexReplaceTest, ReplacesEveryMatch) {
  const auto& c = GetParam();
  auto re = Regexp::Compile(c.pattern);
  ASSERT_TRUE(re);
  auto got = re->ReplaceAllString(c.subject, c.target);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

// In braced_ref the braces end the group number before the literal 1, so "xax" gives x, a, 1, x.
// The grows row has four matches, so its result is four copies of the target, far longer than the
// subject.
INSTANTIATE_TEST_SUITE_P(Regex, RegexReplaceTest,
                         testing::Values(ReplaceCase{"group_ref", "^(\\w+)-(\\d+)$", "hk-01", "$2@$1", "01@hk"},
                                         ReplaceCase{"braced_ref", "(a)", "xax", "${1}1", "xa1x"},
                                         ReplaceCase{"global", "o", "foo", "0", "f00"},
                                         ReplaceCase{"no_match", "z", "abc", "y", "abc"},
                                         ReplaceCase{"grows", "a", "aaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                                                     std::string_view("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
                                                                      "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
                                                                      "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
                                                                      "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb")}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pattern compiles and has only group 1, so the error for $9 comes from the replace call.
TEST(Regex, BadReferenceIsError) {
  auto re = Regexp::Compile("(a)");
  ASSERT_TRUE(re);
  EXPECT_FALSE(re->ReplaceAllString("a", "$9"));
}

}  // namespace
}  // namespace lunvo::common::regex
