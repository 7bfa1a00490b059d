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
class FakeProvider final : public constant::provider::RuleProvider {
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

}  // namespace
}  // namespace lunvo::rules::provider
