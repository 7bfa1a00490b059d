#pragma once
// The rule factory: one rule line, split by ParseRulePayload, becomes a Rule by its keyword.

#include <string>
#include <vector>

#include "constant/rule.h"
#include "rules/common/payload.h"
#include "rules/logic/logic.h"

namespace lunvo::rules {

// keyword is upper case (as ParseRulePayload gives it). subRules is given by the callers that
// have sub-rule lists (the configuration's "rules" and "sub-rules"), else null. Errors: "missing
// subsequent parameters: %s" for an empty payload (except MATCH), "unsupported rule type: %s",
// "uid rule not support this platform", or the rule constructor's error unchanged. The
// parameters "src" and "no-resolve" are honoured, exactly as written, by the address rules and
// RULE-SET; "src" implies "no-resolve". Callers check the target and ProviderNames themselves.
Result<constant::RulePtr> ParseRule(const std::string& keyword, const std::string& payload, const std::string& target,
                                    const std::vector<std::string>& params,
                                    const logic::SubRuleMapPtr& subRules = nullptr);

}  // namespace lunvo::rules
