#include "rules/provider/rule_set.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "component/cidr/ip_cidr_set.h"
#include "tunnel/tunnel.h"

namespace lunvo::rules::provider {
namespace {

using constant::Metadata;
using constant::provider::RuleBehavior;

IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

// A provider with an address set or a host list, matching as the real behaviours do: an
// address set asks for resolution first when it may.
class FakeProvider : public constant::provider::RuleProvider {
public:
  FakeProvider(std::string name, RuleBehavior b) : name_(std::move(name)), behavior_(b) {}
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override { return 1; }
  std::any Strategy() const override { return {}; }
  bool Match(Metadata& m, const constant::RuleMatchHelper& helper) override {
    ++calls;
    sawResolve = bool(helper.ResolveIP);
    sawFind = bool(helper.FindProcess);
    seenSrc = m.SrcIP;
    seenDst = m.DstIP;
    if (behavior_ == RuleBehavior::Domain) return hosts.contains(m.Host);
    if (helper.ResolveIP) helper.ResolveIP();
    return set.MatchIp(m.DstIP);
  }
  component::cidr::IpCidrSet set;
  std::set<std::string> hosts;
  int calls = 0;
  bool sawResolve = false, sawFind = false;
  IpAddr seenSrc, seenDst;

private:
  std::string name_;
  RuleBehavior behavior_;
};

class MapLookup final : public RuleProviderLookup {
public:
  constant::provider::RuleProviderPtr Find(const std::string& name) const override {
    auto it = providers.find(name);
    return it == providers.end() ? nullptr : it->second;
  }
  std::map<std::string, constant::provider::RuleProviderPtr> providers;
};

class RuleSetTest : public ::testing::Test {
protected:
  void SetUp() override {
    ips_ = std::make_shared<FakeProvider>("lan", RuleBehavior::IPCIDR);
    ASSERT_TRUE(ips_->set.AddIpCidrForString("10.0.0.0/8"));
    ASSERT_TRUE(ips_->set.Merge());
    hosts_ = std::make_shared<FakeProvider>("sites", RuleBehavior::Domain);
    hosts_->hosts = {"shop.example"};
    lookup_->providers = {{"lan", ips_}, {"sites", hosts_}};
  }
  std::shared_ptr<FakeProvider> ips_, hosts_;
  std::shared_ptr<MapLookup> lookup_ = std::make_shared<MapLookup>();

  struct Helper {
    int resolves = 0;
    constant::RuleMatchHelper of(Metadata& m) {
      return {[this, &m] {
                ++resolves;
                if (!m.DstIP.IsValid()) m.DstIP = ip("10.1.1.1");
              },
              [] {}, nullptr};
    }
  };
};

TEST_F(RuleSetTest, SrcMatchesTheSourceAndRestoresTheMetadata) {
  RuleSet rule("lan", "P", true, false, lookup_);
  Metadata m;
  m.SrcIP = ip("10.9.9.9");
  m.DstIP = ip("8.8.8.8");
  m.SrcPort = 1000;
  m.DstPort = 443;
  m.DstIPASN = "15169 Google";
  m.DstGeoIP = std::vector<std::string>{"us"};
  m.Host = "dst.example";
  Metadata before = m;
  Helper h;
  EXPECT_EQ(rule.Match(m, h.of(m)), (std::pair<bool, std::string>{true, "P"}));
  EXPECT_EQ(ips_->seenDst, ip("10.9.9.9"));  // the provider saw the swapped record
  EXPECT_FALSE(ips_->sawResolve);
  EXPECT_TRUE(ips_->sawFind);
  EXPECT_EQ(h.resolves, 0);
  EXPECT_EQ(m.ToJSON(), before.ToJSON());  // swapped back
  EXPECT_EQ(rule.RuleType(), constant::RuleType::RuleSet);
  EXPECT_EQ(rule.Payload(), "lan");
  EXPECT_EQ(rule.ProviderNames(), std::vector<std::string>{"lan"});
}

TEST_F(RuleSetTest, ResolutionFollowsNoResolve) {
  Helper h;
  Metadata m;
  m.Host = "intranet.example";
  RuleSet noResolve("lan", "P", false, true, lookup_);
  EXPECT_FALSE(noResolve.Match(m, h.of(m)).first);
  EXPECT_EQ(h.resolves, 0);
  RuleSet resolving("lan", "P", false, false, lookup_);
  EXPECT_TRUE(resolving.Match(m, h.of(m)).first);
  EXPECT_EQ(h.resolves, 1);
  EXPECT_EQ(m.DstIP, ip("10.1.1.1"));
}

TEST_F(RuleSetTest, DomainSetUnderSrcStillTestsTheRequestedHost) {
  RuleSet rule("sites", "P", true, false, lookup_);
  Metadata m;
  m.Host = "shop.example";
  m.SrcIP = ip("192.168.1.2");
  EXPECT_TRUE(rule.Match(m, {}).first);
}

TEST_F(RuleSetTest, AbsentProviderMatchesNothing) {
  RuleSet rule("gone", "P", false, false, lookup_);
  Metadata m;
  m.DstIP = ip("10.0.0.1");
  EXPECT_FALSE(rule.Match(m, {}).first);
  // Seen at once when the provider appears (a reload replaced the map).
  lookup_->providers["gone"] = ips_;
  EXPECT_TRUE(rule.Match(m, {}).first);
}

TEST_F(RuleSetTest, MatcherFacesUseFreshMetadata) {
  RuleSet ips("lan", "dns", false, true, lookup_);
  EXPECT_TRUE(ips.MatchIp(ip("10.2.3.4")));
  EXPECT_FALSE(ips.MatchIp(ip("11.2.3.4")));
  EXPECT_FALSE(ips_->sawResolve);
  RuleSet hosts("sites", "dns", false, true, lookup_);
  EXPECT_TRUE(hosts.MatchDomain("shop.example"));
  EXPECT_FALSE(hosts.MatchDomain("other.example"));
}

TEST_F(RuleSetTest, DefaultLookupReadsTheDispatcherMap) {
  auto rule = NewRuleSet("lan", "P", false, true);
  Metadata m;
  m.DstIP = ip("10.0.0.1");
  EXPECT_FALSE(rule->Match(m, {}).first);
  tunnel::UpdateRules({}, {}, {{"lan", ips_}});
  EXPECT_TRUE(rule->Match(m, {}).first);
  tunnel::UpdateRules({}, {}, {});
  EXPECT_FALSE(rule->Match(m, {}).first);
}

// Many rules, some sharing a slot of the threads' lookup cache, each finds its own provider,
// before and after an apply that swaps the providers behind the names.
TEST_F(RuleSetTest, ManyRulesFindTheirOwnProvidersAcrossApplies) {
  auto other = std::make_shared<FakeProvider>("other", RuleBehavior::Domain);
  other->hosts = {"other.example"};
  std::vector<std::shared_ptr<RuleSet>> rules;
  // Rules made one after another fill the cache's slots in turn, so rules a slot-count apart
  // share a slot; every third rule names the other set, so slot neighbours name different sets.
  auto namesSites = [](size_t i) { return i % 3 != 0; };
  for (size_t i = 0; i < 200; ++i) rules.push_back(NewRuleSet(namesSites(i) ? "sites" : "other", "P", false, true));
  auto check = [&](const std::string& sitesHost, const std::string& otherHost) {
    for (size_t i = 0; i < rules.size(); ++i) {
      Metadata m;
      m.Host = namesSites(i) ? sitesHost : otherHost;
      ASSERT_TRUE(rules[i]->Match(m, {}).first) << i;
      m.Host = namesSites(i) ? otherHost : sitesHost;
      ASSERT_FALSE(rules[i]->Match(m, {}).first) << i;
    }
  };
  tunnel::UpdateRules({}, {}, {{"sites", hosts_}, {"other", other}});
  check("shop.example", "other.example");
  tunnel::UpdateRules({}, {}, {{"sites", other}, {"other", hosts_}});
  check("other.example", "shop.example");
  // A rule made after the apply, where a dropped rule lived, finds its provider too.
  rules.pop_back();
  rules.push_back(NewRuleSet(namesSites(rules.size()) ? "sites" : "other", "P", false, true));
  check("other.example", "shop.example");
  tunnel::UpdateRules({}, {}, {});
}

// A provider that matches through a RULE-SET rule of its own (as a classical set's logic rule
// may) while the outer rule's provider is in use.
TEST_F(RuleSetTest, NestedRuleSetMatchesThroughTheDispatcher) {
  class Outer final : public FakeProvider {
  public:
    Outer() : FakeProvider("outer", RuleBehavior::Classical) {}
    bool Match(Metadata& m, const constant::RuleMatchHelper& helper) override {
      ++calls;
      return inner->Match(m, helper).first;
    }
    std::shared_ptr<RuleSet> inner = NewRuleSet("sites", "", false, true);
  };
  auto outer = std::make_shared<Outer>();
  tunnel::UpdateRules({}, {}, {{"outer", outer}, {"sites", hosts_}});
  auto rule = NewRuleSet("outer", "P", false, false);
  Metadata m;
  m.Host = "shop.example";
  EXPECT_TRUE(rule->Match(m, {}).first);
  m.Host = "else.example";
  EXPECT_FALSE(rule->Match(m, {}).first);
  EXPECT_EQ(outer->calls, 2);
  tunnel::UpdateRules({}, {}, {});
}

}  // namespace
}  // namespace lunvo::rules::provider
