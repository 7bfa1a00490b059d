#pragma once
// The one line syntax every rule is written in: keyword, payload, target, parameters, split at
// commas (no quoting, no escapes).

#include <string>
#include <string_view>
#include <vector>

namespace lunvo::rules::common {

struct RulePayload {
  std::string keyword;  // upper case
  std::string payload;
  std::string target;
  std::vector<std::string> params;
  friend bool operator==(const RulePayload&, const RulePayload&) = default;
};

// Never fails. Parts are trimmed of blanks (" ") only, so a tab stays in its part. The logic,
// SUB-RULE and regex keywords keep commas in their payload (the parts rejoined with ","; the
// last part is the target when needTarget) and take no parameters; MATCH takes its target
// from the second part either way; other keywords read payload, then target when
// needTarget, then parameters.
RulePayload ParseRulePayload(std::string_view line, bool needTarget);

}  // namespace lunvo::rules::common
