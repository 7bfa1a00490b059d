/*
 * Checks which names are kept away from fake addresses, using a real domain set and a small
 * stand-alone suffix rule. Each table row picks a mode, a name and whether rules are present, and
 * one parameterised test builds the filter and compares its answer. A separate test covers a
 * filter with nothing configured.
 */
#include "component/fakeip/skipper.h"

#include <gtest/gtest.h>

#include "component/trie/domain.h"
#include "component/trie/domain_set.h"

namespace lunvo::component::fakeip {
namespace {

// Builds its set through a trie, the way patterns are turned into a DomainSet. A pattern the trie
// refuses fails the test at once instead of silently matching nothing.
class setMatcher final : public constant::DomainMatcher {
public:
  explicit setMatcher(std::initializer_list<std::string_view> patterns) {
    trie::DomainTrie<trie::Empty> t;
    for (auto p : patterns) EXPECT_TRUE(t.Insert(p, {}));
    set_ = trie::NewDomainSet(t);
  }
  // A null set matches no name.
  bool MatchDomain(std::string_view domain) const override { return set_ && set_->MatchDomain(domain); }

private:
  trie::DomainSetPtr set_;
};

// A suffix rule as the configuration would build it; it records what it was asked.
class suffixRule final : public constant::Rule {
public:
  suffixRule(std::string suffix, std::string target) : suffix_(std::move(suffix)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  // Also checks the helper it is given: both callbacks must be empty, so a filter that began to
  // resolve or look up processes would fail here.
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override {
    EXPECT_FALSE(helper.ResolveIP) << "the filter never resolves";
    EXPECT_FALSE(helper.FindProcess) << "the filter never looks up processes";
    const std::string& h = m.Host;
    // The dot in front of the suffix keeps matches on label borders: "net" hits "net" and
    // "other.net" but not "fakenet".
    const bool hit = h == suffix_ || (h.size() > suffix_.size() && h.ends_with("." + suffix_));
    return {hit, target_};
  }
  std::string Payload() const override { return suffix_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType{}; }

private:
  std::string suffix_, target_;
};

struct SkipCase {
  std::string_view name;
  constant::FilterMode mode;
  bool with_rules;
  std::string_view domain;
  bool skipped;
};

class SkipperTest : public testing::TestWithParam<SkipCase> {};

TEST_P(SkipperTest, Decides) {
  const auto& c = GetParam();
  Skipper s;
  s.Mode = c.mode;
  // The matchers are set in each case, also next to rules, so that the override row has something
  // to override.
  s.Host = {std::make_shared<setMatcher>(std::initializer_list<std::string_view>{"+.example.com"}),
            std::make_shared<setMatcher>(std::initializer_list<std::string_view>{"stun.*.*"})};
  if (c.with_rules) {
    // The order matters: "example.net" hits both the second and the third rule, and the second one
    // decides, so it is not skipped. "other.net" reaches the third and is skipped.
    s.Rules = {std::make_shared<suffixRule>("example.com", "real-ip"),
               std::make_shared<suffixRule>("example.net", "fake-ip"),
               std::make_shared<suffixRule>("net", "real-ip")};
  }
  EXPECT_EQ(s.ShouldSkipped(c.domain), c.skipped);
}

using constant::FilterMode;
INSTANTIATE_TEST_SUITE_P(
    Fakeip, SkipperTest,
    testing::Values(
        SkipCase{"blacklist_listed", FilterMode::BlackList, false, "a.example.com", true},
        SkipCase{"blacklist_apex", FilterMode::BlackList, false, "example.com", true},
        SkipCase{"blacklist_second_matcher", FilterMode::BlackList, false, "stun.l.google", true},
        SkipCase{"blacklist_unlisted", FilterMode::BlackList, false, "example.org", false},
        SkipCase{"whitelist_listed", FilterMode::WhiteList, false, "a.example.com", false},
        SkipCase{"whitelist_unlisted", FilterMode::WhiteList, false, "example.org", true},
        SkipCase{"rule_real_ip", FilterMode::Rule, true, "a.example.com", true},
        SkipCase{"rule_other_target", FilterMode::Rule, true, "a.example.net", false},
        SkipCase{"rule_first_match_decides", FilterMode::Rule, true, "example.net", false},
        SkipCase{"rule_later_rule", FilterMode::Rule, true, "other.net", true},
        SkipCase{"rule_no_match", FilterMode::Rule, true, "example.org", false},
        // Rules, when present, decide alone: the matchers are not consulted.
        SkipCase{"rules_override_matchers", FilterMode::BlackList, true, "stun.l.google", false}),
    [](const auto& info) { return std::string(info.param.name); });

// With neither rules nor matchers the mode alone decides: the default blacklist skips nothing, a
// whitelist skips the name.
TEST(SkipperEmptyTest, NothingConfigured) {
  Skipper black;
  EXPECT_FALSE(black.ShouldSkipped("a.example.com"));
  Skipper white;
  white.Mode = constant::FilterMode::WhiteList;
  EXPECT_TRUE(white.ShouldSkipped("a.example.com"));
}

}  // namespace
}  // namespace lunvo::component::fakeip
