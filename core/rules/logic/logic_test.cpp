/*
 * Tests logic rules by building them from text and matching them against small hand-made
 * connections. Counting wraps the real rule factory to show which inner rules were asked, while
 * line builds a whole rule from a configuration line. The SubRuleTest fixture shares one list map
 * with the rules it builds, which lets lists be filled after rules already refer to them.
 */
#include "rules/logic/logic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rules/common/payload.h"
#include "rules/parser.h"

namespace lunvo::rules::logic {
namespace {

using constant::Metadata;
using constant::RulePtr;

// A factory that builds real rules and counts the Match calls of every inner rule it built.
struct Counting {
  std::map<std::string, std::shared_ptr<std::atomic<int>>> calls;  // by inner rule payload

  // Forwards to the real rule and counts the Match calls. It shares ownership of the counter, so
  // the rule stays usable whatever happens to the map.
  class Counted final : public common::Base {
  public:
    Counted(RulePtr inner, std::shared_ptr<std::atomic<int>> n) : inner_(std::move(inner)), n_(std::move(n)) {}
    std::pair<bool, std::string> Match(Metadata& m, const constant::RuleMatchHelper& h) override {
      ++*n_;
      return inner_->Match(m, h);
    }
    std::string Adapter() const override { return inner_->Adapter(); }
    std::string Payload() const override { return inner_->Payload(); }
    constant::RuleType RuleType() const override { return inner_->RuleType(); }

  private:
    RulePtr inner_;
    std::shared_ptr<std::atomic<int>> n_;
  };

  ParseRuleFunc func() {
    // The lambda keeps a pointer to this Counting, which therefore has to outlive the building of
    // the rules.
    return [this](const std::string& k, const std::string& p, const std::string& t, const std::vector<std::string>& params,
                  const SubRuleMapPtr& s) -> Result<RulePtr> {
      auto r = ParseRule(k, p, t, params, s);
      if (!r) return r;
      // Inner rules with the same payload share one counter, so a test needs distinct payloads to
      // tell them apart.
      auto& n = calls[p];
      if (!n) n = std::make_shared<std::atomic<int>>(0);
      return RulePtr(std::make_shared<Counted>(*r, n));
    };
  }
  // -1 means that no rule with this payload was built, which a count of 0 (built but never asked)
  // would hide.
  int of(const std::string& payload) { return calls.contains(payload) ? calls[payload]->load() : -1; }
};

// A rule that fails to build is reported here but does not stop the test, so the result may be
// null and callers that go on to use it should assert it first.
RulePtr line(const std::string& l, SubRuleMapPtr subs = nullptr) {
  auto p = common::ParseRulePayload(l, true);
  auto r = ParseRule(p.keyword, p.payload, p.target, p.params, subs);
  EXPECT_TRUE(r) << l << ": " << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

Metadata conn(constant::NetWork net, std::string host, uint16_t port) {
  Metadata m;
  m.NetWork = net;
  m.Host = std::move(host);
  m.DstPort = port;
  return m;
}

TEST(Logic, OrStopsAtTheFirstMatchingRule) {
  Counting c;
  auto r = NewOR("((DST-PORT,53),(NETWORK,udp))", "P", c.func());
  ASSERT_TRUE(r);
  auto m = conn(constant::NetWork::UDP, "a", 53);
  EXPECT_EQ((*r)->Match(m, {}), (std::pair<bool, std::string>{true, "P"}));
  EXPECT_EQ(c.of("53"), 1);
  // DST-PORT has already matched, so NETWORK is not asked. The second connection misses on port
  // 80, and only then does the count rise to 1.
  EXPECT_EQ(c.of("udp"), 0);
  auto miss = conn(constant::NetWork::TCP, "a", 80);
  EXPECT_FALSE((*r)->Match(miss, {}).first);
  EXPECT_EQ(c.of("udp"), 1);
}

TEST(Logic, AndStopsAtTheFirstFailingRule) {
  Counting c;
  auto r = NewAND("((DOMAIN,shop.example),(NETWORK,tcp))", "P", c.func());
  ASSERT_TRUE(r);
  auto hit = conn(constant::NetWork::TCP, "shop.example", 1);
  EXPECT_TRUE((*r)->Match(hit, {}).first);
  auto other = conn(constant::NetWork::TCP, "other.example", 1);
  EXPECT_FALSE((*r)->Match(other, {}).first);
  // Both connections ask DOMAIN, but the second fails there, so NETWORK has been asked just once,
  // by the first.
  EXPECT_EQ(c.of("shop.example"), 2);
  EXPECT_EQ(c.of("tcp"), 1);
}

TEST(Logic, TableOfVerdicts) {
  struct Case {
    std::string line;
    Metadata m;
    bool match;
  };
  auto tcp = conn(constant::NetWork::TCP, "shop.example", 443);
  auto udp = conn(constant::NetWork::UDP, "shop.example", 53);
  // The nested AND holds for tcp to port 443: NOT turns the udp miss into a match, and OR gets
  // past port 1 to 443. The last case fails although its regex fits the host, because the
  // connection has no address and no-resolve keeps the rule from asking for one.
  std::vector<Case> cases = {
      {"AND,((DOMAIN,shop.example),(NETWORK,tcp)),P", tcp, true},
      {"AND,((DOMAIN,shop.example),(NETWORK,tcp)),P", udp, false},
      {"AND,(DOMAIN,shop.example),P", udp, true},  // the single group is the outer pair: no inner rule
      {"OR,(DOMAIN,shop.example),P", tcp, false},
      {"OR,(NETWORK,udp),(DST-PORT,53),P", udp, true},  // several groups need no wrapper
      {"NOT,((NETWORK,udp)),P", tcp, true},
      {"NOT,((NETWORK,udp)),P", udp, false},
      {"AND,((NOT,((NETWORK,udp))),(OR,((DST-PORT,1),(DST-PORT,443)))),P", tcp, true},
      {"AND,((IP-CIDR,10.0.0.0/8,no-resolve),(DOMAIN-REGEX,^(shop|x)\\.example$)),P", tcp, false},
  };
  for (auto& c : cases) {
    auto r = line(c.line);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Match(c.m, {}).first, c.match) << c.line;
  }
}

TEST(Logic, InnerRulesKeepParametersAndRegexParentheses) {
  auto r = line("AND,((IP-CIDR,10.0.0.0/8,no-resolve),(DOMAIN-REGEX,^(a|b)$)),P");
  ASSERT_TRUE(r);
  auto logic = std::dynamic_pointer_cast<Logic>(r);
  ASSERT_EQ(logic->Rules().size(), 2u);
  EXPECT_EQ(logic->Rules()[1]->Payload(), "^(a|b)$");
  // no-resolve held: the inner rule never asks for resolution.
  int resolves = 0;
  // The first callback is the resolver. It only counts and supplies no address, so the IP rule
  // misses in both halves of this test and the count alone tells them apart.
  constant::RuleMatchHelper h{[&] { ++resolves; }, nullptr, nullptr};
  Metadata m;
  m.Host = "a";
  EXPECT_FALSE(r->Match(m, h).first);
  EXPECT_EQ(resolves, 0);
  auto resolving = line("AND,((IP-CIDR,10.0.0.0/8),(DOMAIN,a)),P");
  EXPECT_FALSE(resolving->Match(m, h).first);
  // The same rule without no-resolve asks once, which shows that the 0 above comes from the
  // parameter.
  EXPECT_EQ(resolves, 1);
}

TEST(Logic, DisplayFormIsBuiltOnceUnderConcurrentReaders) {
  auto r = line("AND,((DOMAIN,a),(OR,((NETWORK,tcp),(DST-PORT,1-5)))),P");
  std::vector<std::thread> ts;
  std::vector<std::string> seen(8);
  // The eight threads compete for the first Payload call, each writing to its own slot of seen;
  // the slots are read only after the joins.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = r->Payload(); });
  for (auto& t : ts) t.join();
  // The inner OR brings its own outer parentheses, and item adds a pair with the kind in front,
  // hence the doubled ones after "OR,".
  for (const auto& s : seen) EXPECT_EQ(s, "((Domain,a) && (OR,((Network,tcp) || (DstPort,1-5))))");
}

// Rules built by add hold the same map that the fixture goes on filling, so lists added later are
// visible to them.
class SubRuleTest : public ::testing::Test {
protected:
  // The configuration registers every list first, then fills them, so lists may name lists
  // built later.
  std::shared_ptr<SubRuleMap> subs_ = std::make_shared<SubRuleMap>();
  void add(const std::string& name, std::vector<std::string> lines) {
    // Creates the list if its name is new. References into a std::map stay valid while other lists
    // are added.
    auto& list = (*subs_)[name];
    for (const auto& l : lines) list.push_back(line(l, subs_));
  }
};

TEST_F(SubRuleTest, MatchingRuleOfTheListDecides) {
  (*subs_)["inner"];
  (*subs_)["deeper"];
  // Built while both lists are still empty: the rule looks its list up by name at match time, so
  // it sees what is added below.
  auto top = line("SUB-RULE,(NETWORK,tcp),inner", subs_);
  add("inner", {"DOMAIN,a.example,ProxyA", "SUB-RULE,(DST-PORT,443),deeper", "DOMAIN-SUFFIX,example,ProxyB"});
  add("deeper", {"DOMAIN,b.example,ProxyC"});

  struct Case {
    Metadata m;
    std::pair<bool, std::string> want;
  };
  std::vector<Case> cases = {
      {conn(constant::NetWork::TCP, "a.example", 80), {true, "ProxyA"}},
      {conn(constant::NetWork::TCP, "b.example", 443), {true, "ProxyC"}},
      // deeper has no verdict, so the SUB-RULE in inner does not match and inner goes on.
      {conn(constant::NetWork::TCP, "c.example", 443), {true, "ProxyB"}},
      {conn(constant::NetWork::TCP, "c.example", 80), {true, "ProxyB"}},
      {conn(constant::NetWork::UDP, "a.example", 80), {false, ""}},  // the inner rule decides entry
      {conn(constant::NetWork::TCP, "x.other", 80), {false, ""}},
  };
  for (auto& c : cases) EXPECT_EQ(top->Match(c.m, {}), c.want) << c.m.Host << ":" << c.m.DstPort;
  // The extra parentheses put on for parsing do not show up in the payload.
  EXPECT_EQ(top->Payload(), "(NETWORK,tcp)");
  // Adapter names the list, whereas the second value of Match is the target found in it.
  EXPECT_EQ(top->Adapter(), "inner");
}

// Covers both ways for a list to be missing: a map without the name, and no map at all.
TEST_F(SubRuleTest, MissingListMatchesNothing) {
  auto top = line("SUB-RULE,(NETWORK,tcp),absent", subs_);
  auto m = conn(constant::NetWork::TCP, "a", 1);
  EXPECT_FALSE(top->Match(m, {}).first);
  auto noMap = line("SUB-RULE,(NETWORK,tcp),absent");
  EXPECT_FALSE(noMap->Match(m, {}).first);
}

TEST_F(SubRuleTest, ReferencesAreVerified) {
  struct Case {
    std::string name;
    std::map<std::string, std::vector<std::string>> lists;
    std::string error;  // empty: fine
  };
  std::vector<Case> cases = {
      {"chain", {{"a", {"SUB-RULE,(NETWORK,tcp),b"}}, {"b", {"DOMAIN,x,P"}}}, ""},
      {"self", {{"a", {"DOMAIN,x,P", "SUB-RULE,(NETWORK,tcp),a"}}}, "sub-rule error: circular references [a->a]"},
      {"loop", {{"a", {"SUB-RULE,(NETWORK,tcp),b"}}, {"b", {"SUB-RULE,(NETWORK,udp),c"}}, {"c", {"SUB-RULE,(DST-PORT,1),a"}}},
       "sub-rule error: circular references [a->b->c->a]"},
      {"missing", {{"a", {"DOMAIN,x,P", "SUB-RULE,(NETWORK,tcp),zz"}}}, "sub-rule[1:a] error: [zz] not found"},
  };
  for (auto& c : cases) {
    subs_ = std::make_shared<SubRuleMap>();
    // All names are registered before any rule is built, as the configuration does. In the missing
    // case zz is deliberately not among them.
    for (auto& [n, _] : c.lists) (*subs_)[n];
    for (auto& [n, ls] : c.lists) add(n, ls);
    auto r = VerifySubRuleCircularReferences(*subs_);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(SubRuleTest, ManyPathsToTheSameListsVerifyQuickly) {
  // Each list names the next twice: 2^60 paths for a walk that forgets what it has seen.
  const int n = 60;
  for (int i = 0; i < n; ++i) (*subs_)["l" + std::to_string(i)];
  // Stops one short, so the last list stays empty and the chain ends without a cycle.
  for (int i = 0; i + 1 < n; ++i) {
    std::string next = "l" + std::to_string(i + 1);
    add("l" + std::to_string(i), {"SUB-RULE,(NETWORK,tcp)," + next, "SUB-RULE,(NETWORK,udp)," + next});
  }
  EXPECT_TRUE(VerifySubRuleCircularReferences(*subs_));
  // Points the end of the chain back to its start. The second check begins with nothing
  // remembered, and l0 comes first in name order, so the reported path starts at l0.
  add("l" + std::to_string(n - 1), {"SUB-RULE,(NETWORK,tcp),l0"});
  auto r = VerifySubRuleCircularReferences(*subs_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("sub-rule error: circular references [l0->l1->"));
}

}  // namespace
}  // namespace lunvo::rules::logic
