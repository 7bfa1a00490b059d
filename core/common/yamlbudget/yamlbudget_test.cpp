#include "common/yamlbudget/yamlbudget.h"

#include <gtest/gtest.h>

#include <string>

namespace lunvo::common::yamlbudget {
namespace {

// A flow sequence of 111,111 nodes: five nested levels, each a sequence whose first item
// defines the level below and whose nine others are aliases to it (the innermost holds ten
// scalars "x"), so the level k sequence has 1 + 10 * (level k-1) nodes.
std::string fiveLevels() {
  std::string s = "[x, x, x, x, x, x, x, x, x, x]";
  for (char a : std::string("abcd")) {
    std::string next = std::string("[&") + a + " " + s;
    for (int i = 0; i < 9; ++i) next += std::string(", *") + a;
    s = next + "]";
  }
  return "&e " + s;
}

// 1 + 9 * 111,111 = 1,000,000 nodes, plus extra more scalars.
std::string nodesDocument(int extra) {
  std::string doc = "[" + fiveLevels();
  for (int i = 0; i < 8; ++i) doc += ", *e";
  for (int i = 0; i < extra; ++i) doc += ", y";
  return doc + "]";
}

// The classic bomb: nine levels of nine aliases, 9^9 scalars once expanded, in a few hundred bytes.
std::string billionLaughs() {
  std::string doc = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    doc += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) doc += std::string(i ? ", *" : "*") + char(c - 1);
    doc += "]\n";
  }
  return doc;
}

// A 4 KiB scalar behind 16^4 references: 256 MiB of text in about 70,000 nodes.
std::string longTextBehindAliases() {
  std::string doc = "s: &s " + std::string(4096, 'x') + "\n";
  std::string prev = "s";
  for (char c : std::string("abcd")) {
    doc += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 16; ++i) doc += (i ? ", *" : "*") + prev;
    doc += "]\n";
    prev = std::string(1, c);
  }
  return doc;
}

struct BudgetCase {
  std::string name;
  std::string doc;
  const Error* want;  // null: within the budget
};

class ExpandedSize : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ExpandedSize, MatchesTable) {
  const auto& c = GetParam();
  const YAML::Node doc = YAML::Load(c.doc);
  const auto r = CheckExpandedSize(doc, c.doc.size());
  if (c.want == nullptr) {
    EXPECT_TRUE(r) << r.error().message();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(*c.want)) << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ExpandedSize,
    ::testing::Values(BudgetCase{"Empty", "", nullptr},
                      BudgetCase{"FewAliases", "base: &b {type: ss, port: 1}\nproxies: [*b, *b, {<<: *b, port: 2}]\n",
                                 nullptr},
                      BudgetCase{"ExactlyAtBudget", nodesDocument(0), nullptr},
                      BudgetCase{"OneNodePastBudget", nodesDocument(1), &ErrTooManyNodes()},
                      BudgetCase{"BillionLaughs", billionLaughs(), &ErrTooManyNodes()},
                      BudgetCase{"AliasInsideItsOwnSequence", "a: &a [1, *a]\n", &ErrTooManyNodes()},
                      BudgetCase{"AliasInsideItsOwnMap", "&m {k: *m}\n", &ErrTooManyNodes()},
                      BudgetCase{"AliasAsKey", "a: &a [x, x]\nb: {*a : 1}\n", nullptr},
                      BudgetCase{"LongTextBehindAliases", longTextBehindAliases(), &ErrTooMuchText()}),
    [](const auto& i) { return i.param.name; });

// The text allowance is on top of the document's own size: text written out in a large
// document passes however much of it there is.
TEST(ExpandedSize, TextAllowanceGrowsWithTheDocument) {
  const YAML::Node doc = YAML::Load(longTextBehindAliases());
  EXPECT_FALSE(CheckExpandedSize(doc, 0));
  const auto r = CheckExpandedSize(doc, size_t(4096) << 16);  // as large as the text it expands to
  EXPECT_TRUE(r) << r.error().message();
}

TEST(ExpandedSize, ErrorTexts) {
  EXPECT_EQ(ErrTooManyNodes().message(), "yaml: document exceeds 1000000 nodes after alias expansion");
  EXPECT_EQ(ErrTooMuchText().message(), "yaml: document exceeds 67108864 bytes of text after alias expansion");
}

}  // namespace
}  // namespace lunvo::common::yamlbudget
