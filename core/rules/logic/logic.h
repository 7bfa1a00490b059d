#pragma once
// AND, OR, NOT and SUB-RULE: rules made of inner rules written in parentheses inside the
// payload ("AND,((DOMAIN,a.example),(NETWORK,tcp)),Proxy"). Inner rules have no target; only
// the outer rule's target is reported. A SUB-RULE whose one inner rule matches takes the
// verdict of a named rule list of the configuration's "sub-rules".

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rules/common/base.h"

namespace lunvo::rules::logic {

using SubRuleMap = std::map<std::string, std::vector<constant::RulePtr>>;
// The map may still be filled by the configuration after a SUB-RULE is built (lists may refer
// to lists parsed later); it is complete and read-only before any connection is matched.
using SubRuleMapPtr = std::shared_ptr<const SubRuleMap>;

// The rule factory, handed in so inner rules are built by the same keyword table.
using ParseRuleFunc = std::function<Result<constant::RulePtr>(
    const std::string& keyword, const std::string& payload, const std::string& target,
    const std::vector<std::string>& params, const SubRuleMapPtr& subRules)>;

// The byte positions of a "(" and of the ")" that closes it.
struct Range {
  size_t start;
  size_t end;
};

class Logic final : public common::Base {
public:
  Logic(std::string payload, std::string adapter, constant::RuleType type) noexcept
      : payload_(std::move(payload)), adapter_(std::move(adapter)), ruleType_(type) {}

  constant::RuleType RuleType() const override { return ruleType_; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override;
  std::string Adapter() const override { return adapter_; }
  // The display form, built once: "((Domain,a) && (Network,tcp))", "(... || ...)",
  // "(!(GeoIP,cn))"; SUB-RULE shows its payload as written.
  std::string Payload() const override;
  // The inner rules' provider names, in order.
  std::vector<std::string> ProviderNames() const override;

  const std::vector<constant::RulePtr>& Rules() const { return rules_; }

private:
  friend Result<std::shared_ptr<Logic>> newLogic(std::string_view, std::string, constant::RuleType,
                                                 const ParseRuleFunc&, SubRuleMapPtr);
  mutable std::string payload_;
  std::string adapter_;
  constant::RuleType ruleType_;
  std::vector<constant::RulePtr> rules_;
  SubRuleMapPtr subRules_;
  mutable std::once_flag payloadOnce_;
};
using LogicPtr = std::shared_ptr<Logic>;

// Any number of inner rules, none included (an empty AND matches everything).
Result<LogicPtr> NewAND(std::string_view payload, std::string adapter, const ParseRuleFunc& parse);
Result<LogicPtr> NewOR(std::string_view payload, std::string adapter, const ParseRuleFunc& parse);
// Exactly one inner rule, else "not rule must contain one rule".
Result<LogicPtr> NewNOT(std::string_view payload, std::string adapter, const ParseRuleFunc& parse);
// payload is one parenthesised rule; exactly one inner rule, else "Sub-Rule rule must contain
// one rule". adapter names the sub-rule list.
Result<LogicPtr> NewSubRule(std::string_view payload, std::string adapter, SubRuleMapPtr subRules,
                            const ParseRuleFunc& parse);

// The verdict of the named list for the connection: the first rule that matches decides (a
// SUB-RULE there continues in the list it names). A missing list matches nothing.
std::pair<bool, std::string> matchSubRules(constant::Metadata& m, const std::string& name, const SubRuleMap& subRules,
                                           const constant::RuleMatchHelper& helper);

// The configuration's check of SUB-RULE references: every target must name a list ("sub-rule
// [%d:%s] error: [%s] not found") and no list may reach itself ("sub-rule error: circular
// references [a->b->a]"). Lists are walked in name order.
Result<void> VerifySubRuleCircularReferences(const SubRuleMap& subRules);

// How deep logic rules may nest inside one another. The payload is outside input and each
// level costs a stack frame of the factory.
inline constexpr int kMaxNesting = 32;

}  // namespace lunvo::rules::logic
