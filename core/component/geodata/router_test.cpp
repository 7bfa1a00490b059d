/*
 * Checks the GeoSite groups, the GeoIP matcher and the string matchers beneath them. The succinct
 * and hashed groups are built from the same list and must agree, first on a table of chosen hosts
 * and then on random lists, while separate tests pin down where they differ: keyword case, the
 * empty list and unknown types. The address cases build a matcher from prefixes, try one address
 * inside and one outside, and repeat both through the negated form.
 */
#include "component/geodata/router.h"

#include <gtest/gtest.h>

#include <random>

namespace lunvo::component::geodata {
namespace {

Domain D(DomainType t, std::string v) { return Domain{t, std::move(v), {}}; }

// One entry for each of four rule types. Count gives 4 for them, although the hashed table stores
// the domain twice, with and without a leading dot.
const std::vector<Domain> kList = {
    D(DomainType::Domain, "example.com"), D(DomainType::Full, "exact.org"),
    D(DomainType::Plain, "keyw"),         D(DomainType::Regex, "^re[0-9]+\\.net$"),
};

struct DomainCase {
  // Becomes the test name suffix, so it must be unique and made of letters, digits or underscores.
  std::string name;
  std::string host;
  bool want;
};

class BothGroups : public ::testing::TestWithParam<DomainCase> {};

TEST_P(BothGroups, Agree) {
  auto s = NewSuccinctMatcherGroup(kList);
  auto m = NewMphMatcherGroup(kList);
  ASSERT_TRUE(s && m);
  EXPECT_EQ((*s)->MatchDomain(GetParam().host), GetParam().want) << "succinct";
  EXPECT_EQ((*m)->MatchDomain(GetParam().host), GetParam().want) << "hashed";
  EXPECT_EQ((*s)->Count(), 4);
  EXPECT_EQ((*m)->Count(), 4);
}

// "badexample.com" ends in the eleven characters of the domain rule but has no dot before them.
// The hashed table tries ".com" and then the whole name, and neither is stored.
INSTANTIATE_TEST_SUITE_P(
    Hosts, BothGroups,
    ::testing::Values(DomainCase{"DomainItself", "example.com", true},
                      DomainCase{"OneLabel", "a.example.com", true},
                      DomainCase{"ManyLabels", "x.y.z.example.com", true},
                      DomainCase{"SuffixWithoutDot", "badexample.com", false},
                      DomainCase{"ParentOfDomain", "com", false},
                      DomainCase{"FullItself", "exact.org", true},
                      DomainCase{"FullSubdomain", "a.exact.org", false},
                      DomainCase{"Keyword", "mykeyword.io", true},
                      DomainCase{"Regex", "re42.net", true},
                      DomainCase{"RegexAnchored", "are42.net", false},
                      DomainCase{"DomainUpperCase", "A.EXAMPLE.COM", true},
                      DomainCase{"Nothing", "other.io", false}),
    [](const auto& i) { return i.param.name; });

TEST(Groups, RandomListsAgree) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  // One to three letters from a to d give just 84 labels, so random hosts often hit a stored text
  // or a subdomain of one.
  auto label = [&] {
    std::string s;
    int n = 1 + int(rng() % 3);
    for (int i = 0; i < n; ++i) s += char('a' + rng() % 4);
    return s;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<Domain> list;
    int n = 1 + int(rng() % 60);
    for (int i = 0; i < n; ++i) {
      list.push_back(D(rng() % 2 ? DomainType::Domain : DomainType::Full, label() + "." + label()));
    }
    auto s = NewSuccinctMatcherGroup(list);
    auto m = NewMphMatcherGroup(list);
    ASSERT_TRUE(s && m);
    for (int q = 0; q < 300; ++q) {
      std::string host = label() + "." + label();
      if (rng() % 2) host = label() + "." + host;
      ASSERT_EQ((*s)->MatchDomain(host), (*m)->MatchDomain(host)) << host;
    }
  }
}

// Read backwards, "zabcz" reaches the node for c, then b. That node ends no keyword itself, but
// its failure link leads to the keyword "b", which matches before "abc" is complete.
TEST(Groups, KeywordEndingInsideLongerKeyword) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("abc", MatcherKind::Substr));
  ASSERT_TRUE(g.AddPattern("b", MatcherKind::Substr));
  g.Build();
  EXPECT_FALSE(g.Match("xbx").empty());
  EXPECT_FALSE(g.Match("zabcz").empty());
  EXPECT_TRUE(g.Match("xyz").empty());
}

TEST(Groups, UpperCaseKeyword) {
  std::vector<Domain> list = {D(DomainType::Plain, "GooGle")};
  auto m = NewMphMatcherGroup(list);
  auto s = NewSuccinctMatcherGroup(list);
  ASSERT_TRUE(m && s);
  // The automaton gives both cases of a letter one index, when adding and when matching.
  EXPECT_TRUE((*m)->MatchDomain("www.google.com"));
  EXPECT_FALSE((*s)->MatchDomain("www.google.com"));  // compared as stored
  EXPECT_TRUE((*s)->MatchDomain("www.GooGle.com"));
}

TEST(Groups, EmptyAndKeywordOnlyLists) {
  auto s = NewSuccinctMatcherGroup({});
  auto m = NewMphMatcherGroup({});
  ASSERT_TRUE(s && m);
  EXPECT_FALSE((*s)->MatchDomain("empty___"));
  // With no full or domain text, Build stores this placeholder so that the table has an entry to
  // compare with, and the placeholder then matches itself.
  EXPECT_TRUE((*m)->MatchDomain("empty___"));
  EXPECT_FALSE((*m)->MatchDomain("a.com"));
  EXPECT_EQ((*s)->Count(), 0);
  EXPECT_EQ((*m)->Count(), 0);
  // Keywords and regular expressions stay out of the table, so the placeholder is added here too.
  auto k = NewMphMatcherGroup({D(DomainType::Plain, "zzz"), D(DomainType::Regex, "^q$")});
  ASSERT_TRUE(k);
  EXPECT_TRUE((*k)->MatchDomain("empty___"));
  EXPECT_TRUE((*k)->MatchDomain("q"));
}

TEST(Groups, BuildErrors) {
  auto badRe = NewMphMatcherGroup({D(DomainType::Regex, "(")});
  ASSERT_FALSE(badRe);
  EXPECT_TRUE(badRe.error().message().starts_with("error parsing regexp"));
  EXPECT_FALSE(NewSuccinctMatcherGroup({D(DomainType::Regex, "(")}));
  auto badType = NewMphMatcherGroup({D(DomainType(9), "x")});
  ASSERT_FALSE(badType);
  EXPECT_EQ(badType.error().message(), "unsupported domain type 9");
  // The succinct group skips a type it does not know.
  auto skipped = NewSuccinctMatcherGroup({D(DomainType(9), "x"), D(DomainType::Full, "a.com")});
  ASSERT_TRUE(skipped);
  // The count includes the skipped entry.
  EXPECT_EQ((*skipped)->Count(), 2);
  EXPECT_TRUE((*skipped)->MatchDomain("a.com"));
  EXPECT_FALSE(NewSuccinctMatcherGroup({D(DomainType::Full, "a..b")}));
}

TEST(Groups, NotMatcherInverts) {
  auto m = NewSuccinctMatcherGroup(kList);
  ASSERT_TRUE(m);
  auto n = NewNotDomainMatcherGroup(*m);
  EXPECT_FALSE(n->MatchDomain("example.com"));
  EXPECT_TRUE(n->MatchDomain("other.io"));
  EXPECT_EQ(n->Count(), 4);
}

// The nested quantifier can split forty letters in exponentially many ways before the final mark
// fails. A search stopped by a limit gives a negative code, which Match reports as no match.
TEST(Regex, CatastrophicPatternEndsUnderLimits) {
  auto r = RegexMatcher::Compile("^(a+)+$");
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->Match(std::string(40, 'a') + "!"));
  EXPECT_TRUE((*r)->Match("aaaa"));
}

TEST(Automaton, BytesAboveTableAndCase) {
  ACAutomaton ac;
  ac.Add("ab");
  // Both bytes are unlisted and take index 0, so this keyword becomes two edges of that index.
  ac.Add("\xc3\xa9");
  ac.Build();
  EXPECT_TRUE(ac.Match("xABy"));
  EXPECT_TRUE(ac.Match("caf\xc3\xa9"));
  EXPECT_FALSE(ac.Match("ba"));
}

TEST(RollingHash, DotPrefix) {
  EXPECT_EQ(RollingHash(""), 0u);
  // The hash runs from the last byte to the first, so a leading dot, byte 46, is the final step.
  // The table lookup relies on this to extend a suffix.
  EXPECT_EQ(RollingHash(".ab"), RollingHash("ab") * 16777619u + 46u);
}

struct IpCase {
  std::string name;
  std::vector<CIDR> list;
  // The two addresses are parsed only when err is empty, so error cases leave them blank.
  std::string in;
  std::string out;
  std::string err;
};

class IpMatcherCases : public ::testing::TestWithParam<IpCase> {};

TEST_P(IpMatcherCases, Build) {
  auto m = NewGeoIPMatcher(GetParam().list);
  if (!GetParam().err.empty()) {
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with(GetParam().err)) << m.error().message();
    return;
  }
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE((*m)->MatchIp(*IpAddr::Parse(GetParam().in)));
  EXPECT_FALSE((*m)->MatchIp(*IpAddr::Parse(GetParam().out)));
  auto n = NewNotIpMatcherGroup(*m);
  EXPECT_FALSE(n->MatchIp(*IpAddr::Parse(GetParam().in)));
  EXPECT_TRUE(n->MatchIp(*IpAddr::Parse(GetParam().out)));
  EXPECT_EQ(n->Count(), int64_t(GetParam().list.size()));
}

// 2001:db9::1 differs from the V6 prefix in bit 32, the last one covered. A length of 33 exceeds
// the 32 bits of an IPv4 address.
INSTANTIATE_TEST_SUITE_P(
    Lists, IpMatcherCases,
    ::testing::Values(
        IpCase{"V4", {{{1, 2, 3, 0}, 24}}, "1.2.3.9", "1.2.4.1", ""},
        IpCase{"V6", {{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 32}},
               "2001:db8::1", "2001:db9::1", ""},
        IpCase{"OtherFamilyOutside", {{{1, 2, 3, 0}, 24}}, "1.2.3.1", "::1", ""},
        IpCase{"FiveBytes", {{{1, 2, 3, 4, 5}, 24}}, "", "", "error when loading GeoIP: invalid IP: 0102030405"},
        IpCase{"PrefixTooLong", {{{1, 2, 3, 0}, 33}}, "", "", "error when loading GeoIP: "}),
    [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace lunvo::component::geodata
