/*
 * Checks how a domain is split into labels and which stored value a trie of domain patterns
 * returns for a query. The tests that store numbers use 0 for "not found", so their patterns carry
 * values from 1 up. Where Optimize is tested, it runs after the last insert, and the answers are
 * compared on both sides of the call because it must not change them.
 */
#include "component/trie/domain.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace lunvo::component::trie {
namespace {

using Labels = std::vector<std::string>;

// A null want means the input is refused. Accepted input comes back in written order with ASCII
// letters in lower case. The dot rule is not symmetric: a leading dot gives an empty first label,
// while a trailing dot or an empty label in the middle refuses the whole name.
TEST(ValidAndSplitDomain, Table) {
  struct Row {
    std::string in;
    std::optional<Labels> want;
  };
  const std::vector<Row> rows = {
      {"", std::nullopt},
      {"example.com.", std::nullopt},
      {" example.com", std::nullopt},
      {"example.com ", std::nullopt},
      {"example.com\t", std::nullopt},
      {"\xC2\xA0" "example.com", std::nullopt},          // no-break space in front
      {"example.com\xE3\x80\x80", std::nullopt},          // ideographic space at the end
      {"a..com", std::nullopt},
      {".", std::nullopt},
      {".example.com", Labels{"", "example", "com"}},
      {"localhost", Labels{"localhost"}},
      {"ExAmple.COM", Labels{"example", "com"}},
      {"*.example.com", Labels{"*", "example", "com"}},
      {"+", Labels{"+"}},
      {"a.b\xC3\xA9.com", Labels{"a", "b\xC3\xA9", "com"}},  // non-space non-ASCII is kept
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ValidAndSplitDomain(r.in), r.want) << "input: [" << r.in << "]";
  }
}

// The error is checked by identity as well as by text, since callers can match it with Is. The
// trie must still be empty afterwards, so a refused pattern may not leave partial nodes behind.
TEST(DomainTrie, InsertRefusesInvalidPatternAndLeavesTrieUnchanged) {
  DomainTrie<int> t;
  auto r = t.Insert("a..com", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidDomain()));
  EXPECT_EQ(r.error().message(), "invalid domain");
  EXPECT_TRUE(t.IsEmpty());
}

// Which value answers a query: exact beats "*", "*" beats the dot wildcard, deeper exact paths
// are tried to their end first.
TEST(DomainTrie, ValuePrecedence) {
  struct Row {
    std::vector<std::pair<std::string, int>> patterns;
    std::string query;
    int want;  // 0: not found
  };
  const std::vector<Row> rows = {
      {{{"*.example.com", 1}, {"+.example.com", 2}}, "a.example.com", 1},
      {{{"*.example.com", 1}, {"+.example.com", 2}}, "a.b.example.com", 2},
      {{{"*.example.com", 1}, {"+.example.com", 2}}, "example.com", 2},
      {{{"example.com", 1}, {".com", 2}}, "example.com", 1},
      {{{"example.com", 1}, {".com", 2}}, "b.example.com", 2},
      {{{"a.example.com", 1}, {"*.com", 2}}, "b.com", 2},
      {{{"a.*.com", 1}, {"a.example.com", 2}}, "a.example.com", 2},
      {{{"a.*.com", 1}, {"a.example.com", 2}}, "a.other.com", 1},
      {{{"example.com", 1}}, "EXAMPLE.Com", 1},
      {{{"Example.COM", 1}}, "example.com", 1},
      {{{".example.com", 1}}, ".example.com", 0},  // a query beginning with a dot is refused
      {{{"example.com", 1}}, "example.com.", 0},
      {{{"example.com", 1}, {"example.com", 5}}, "example.com", 5},  // a second insert replaces
  };
  for (const auto& r : rows) {
    DomainTrie<int> t;
    for (const auto& [p, v] : r.patterns) ASSERT_TRUE(t.Insert(p, v)) << p;
    // The same trie is searched before and after Optimize, so each row has to hold in both forms.
    for (bool optimized : {false, true}) {
      if (optimized) t.Optimize();
      const auto* n = t.Search(r.query);
      EXPECT_EQ(n ? n->Data() : 0, r.want) << r.query << (optimized ? " (optimized)" : "");
    }
  }
}

TEST(DomainTrie, ForeachReportsEveryPatternInItsWrittenForm) {
  DomainTrie<Empty> t;
  for (const char* p : {"+.example.com", "*.a.org", "exact.net", ".dot.io", "+", "*"}) {
    ASSERT_TRUE(t.Insert(p, Empty{}));
  }
  t.Optimize();
  // A multiset, so that a pattern reported twice fails the comparison; the order of the reports is
  // left open.
  std::multiset<std::string> got;
  t.Foreach([&](const std::string& s, const Empty&) { got.insert(s); });
  // "+.example.com" is two entries; ".dot.io" reads back in its "+." form; the bare wildcard of
  // "+" reads back as "+".
  std::multiset<std::string> want = {"example.com", "+.example.com", "*.a.org", "exact.net",
                                     "+.dot.io",    "+",             "*"};
  EXPECT_EQ(got, want);
}

// Patterns get the values 1 to 6 in insertion order, which lets a wrong match show up as a
// different number and not only as a miss.
TEST(DomainTrie, OptimizeKeepsEveryAnswer) {
  DomainTrie<int> t;
  int v = 1;
  for (const char* p : {"a.com", "b.com", "c.b.com", "*.d.com", "+.e.com", "x.y.z.f.com"}) {
    ASSERT_TRUE(t.Insert(p, v++));
  }
  const std::vector<std::string> queries = {"a.com", "b.com", "c.b.com", "q.d.com", "e.com",
                                            "w.e.com", "x.y.z.f.com", "y.z.f.com", "zz.com"};
  std::vector<int> before;
  for (const auto& q : queries) before.push_back(t.Search(q) ? t.Search(q)->Data() : 0);
  t.Optimize();
  for (size_t i = 0; i < queries.size(); ++i) {
    const auto* n = t.Search(queries[i]);
    EXPECT_EQ(n ? n->Data() : 0, before[i]) << queries[i];
  }
  // Pins the answers themselves, or a trie that found nothing before and after would pass.
  // "+.e.com" is the fifth pattern and answers both e.com and w.e.com, hence 5 twice; y.z.f.com is
  // only an inner part of a longer key, so it gives 0.
  EXPECT_EQ(before, (std::vector<int>{1, 2, 3, 4, 5, 5, 6, 0, 0}));
}

TEST(DomainTrie, IsEmpty) {
  DomainTrie<Empty> t;
  EXPECT_TRUE(t.IsEmpty());
  ASSERT_TRUE(t.Insert("a.com", Empty{}));
  EXPECT_FALSE(t.IsEmpty());
}

}  // namespace
}  // namespace lunvo::component::trie
