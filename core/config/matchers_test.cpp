/*
 * Exercises the domain and address list parsers against fakes for the geodata and the rule
 * providers. The fixture installs a fake geodata source as the process-wide default before each
 * test, takes it out afterwards, and registers three rule providers that differ in behaviour. The
 * tests then check the order of the returned matchers, what they match and which errors come back.
 */
#include "config/matchers.h"

#include <gtest/gtest.h>

#include "rules/common/fake_geodata_test.h"

namespace lunvo::config {
namespace {

using constant::provider::RuleBehavior;

// A rule provider that matches hosts from a fixed set.
class FakeRuleProvider final : public constant::provider::RuleProvider {
public:
  FakeRuleProvider(std::string name, RuleBehavior b, std::set<std::string> hosts)
      : name_(std::move(name)), behavior_(b), hosts_(std::move(hosts)) {}
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override { return int64_t(hosts_.size()); }
  // Compares the whole host name, without suffix matching, so a match in a test shows that this
  // provider was reached.
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper&) override { return hosts_.contains(m.Host); }
  std::any Strategy() const override { return {}; }

private:
  std::string name_;
  RuleBehavior behavior_;
  std::set<std::string> hosts_;
};

class MatchersTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The geodata default is process-wide and has to be in place before a test builds a geosite or
    // geoip matcher.
    geo_ = std::make_shared<rules::common::testing::FakeGeoData>();
    geo_->sites["cn"] = {"a.cn"};
    geo_->sites["ads"] = {"ads.example"};
    rules::common::SetDefaultGeoData(geo_);
    providers_["dom"] = std::make_shared<FakeRuleProvider>("dom", RuleBehavior::Domain, std::set<std::string>{"rs.example"});
    // The ip and mix providers hold no hosts, as the tests only need their behaviour.
    providers_["ip"] = std::make_shared<FakeRuleProvider>("ip", RuleBehavior::IPCIDR, std::set<std::string>{});
    providers_["mix"] = std::make_shared<FakeRuleProvider>("mix", RuleBehavior::Classical, std::set<std::string>{});
  }
  // Takes the fake out of the process-wide slot, so later tests in the same process do not see it.
  void TearDown() override { rules::common::SetDefaultGeoData(nullptr); }
  std::shared_ptr<rules::common::testing::FakeGeoData> geo_;
  tunnel::RuleProviders providers_;
};

// The plain entry stands between two references in the input, yet its set comes last: index 0 is
// cn, 1 is ads, 2 is dom and 3 the domain set. The mixed-case "GeoSite:" shows that the prefix
// ignores case.
TEST_F(MatchersTest, DomainListOrderAndMatching) {
  auto r = parseDomain({"GeoSite:cn,ads", "+.plain.example", "rule-set:dom"}, nullptr, "test", providers_);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u) << "two geosite matchers, one rule set, then one domain set";
  EXPECT_TRUE((*r)[0]->MatchDomain("a.cn"));
  EXPECT_TRUE((*r)[1]->MatchDomain("ads.example"));
  EXPECT_TRUE((*r)[2]->MatchDomain("rs.example"));
  EXPECT_TRUE((*r)[3]->MatchDomain("x.plain.example"));
  EXPECT_FALSE((*r)[3]->MatchDomain("other.example"));

  auto geoOnly = parseDomain({"geosite:cn"}, nullptr, "test", providers_);
  ASSERT_TRUE(geoOnly);
  EXPECT_EQ(geoOnly->size(), 1u) << "no domain set without plain entries";
  // Plain entries join a trie handed in.
  component::trie::DomainTrie<component::trie::Empty> trie;
  // This name is inserted by the test itself, so its match below shows that the set is built from
  // the whole trie and not just from the parsed entries.
  ASSERT_TRUE(trie.Insert("given.example", {}));
  auto joined = parseDomain({"more.example"}, &trie, "test", providers_);
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->size(), 1u);
  EXPECT_TRUE((*joined)[0]->MatchDomain("given.example"));
  EXPECT_TRUE((*joined)[0]->MatchDomain("more.example"));
}

TEST_F(MatchersTest, IpListOrderAndMatching) {
  geo_->countries["cn"] = {*Prefix::Parse("203.0.113.0/24")};
  geo_->geodataMode = true;
  // Index 0 is the geoip matcher and index 1 the rule set; both CIDR texts land in one range set
  // at index 2.
  auto r = parseIPCIDR({"GEOIP:CN", "10.0.0.0/8", "192.168.0.0/16", "rule-set:ip"}, "test", providers_);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)[2]->MatchIp(*IpAddr::Parse("10.1.2.3")));
  EXPECT_TRUE((*r)[2]->MatchIp(*IpAddr::Parse("192.168.1.1")));
  EXPECT_FALSE((*r)[2]->MatchIp(*IpAddr::Parse("11.0.0.1")));
}

// Each row fails at its last entry, which is why back() names it. The ip flag selects the parser,
// and the expected text is searched as a substring, so the wording around it may vary.
TEST_F(MatchersTest, Errors) {
  struct Case {
    std::vector<std::string> entries;
    bool ip;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"rule-set:nope"}, false, "not found rule-set: nope"},
           {{"rule-set:ip"}, false, "rule provider type error, except domain,actual IPCIDR"},
           {{"rule-set:dom"}, true, "rule provider type error, except ipcidr,actual Domain"},
           {{"ok.example", "bad..example"}, false, "invalid domain"},
           {{"10.0.0.0/8", "10.0.0.0/40"}, true, "10.0.0.0/40"},
           {{"geosite:missing"}, false, "missing"},
       }) {
    std::string e;
    if (c.ip) {
      auto r = parseIPCIDR(c.entries, "test", providers_);
      ASSERT_FALSE(r) << c.entries.back();
      e = r.error().message();
    } else {
      auto r = parseDomain(c.entries, nullptr, "test", providers_);
      ASSERT_FALSE(r) << c.entries.back();
      e = r.error().message();
    }
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }
  // The mix provider is classical, so both parsers take it and only log a warning.
  EXPECT_TRUE(parseDomainRuleSet("mix", "test", providers_)) << "a classical provider is accepted";
  EXPECT_TRUE(parseIPRuleSet("mix", "test", providers_));
}

}  // namespace
}  // namespace lunvo::config
