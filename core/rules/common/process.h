#pragma once
// PROCESS-NAME, PROCESS-PATH and their regex and wildcard forms: the owning process's
// executable name or path. The process is looked up on demand through the match helper.

#include <memory>
#include <string>

#include "rules/common/base.h"
#include "rules/common/regex.h"

namespace lunvo::rules::common {

class Process final : public Base {
public:
  Process(std::string pattern, std::string adapter, constant::RuleType type, RegexPtr regexp)
      : pattern_(std::move(pattern)), adapter_(std::move(adapter)), ruleType_(type), regexp_(std::move(regexp)) {}
  constant::RuleType RuleType() const override { return ruleType_; }
  // Name kinds read Process, path kinds ProcessPath; plain kinds compare under case folding,
  // regex kinds search, wildcard kinds test the lower-cased texts. An empty text (no lookup)
  // is compared like any other.
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override;
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return pattern_; }

private:
  std::string pattern_, adapter_;
  constant::RuleType ruleType_;
  RegexPtr regexp_;  // regex kinds only
  std::string lowerPattern_ = ToLower(pattern_);
};

// type is one of the six process kinds; the regex kinds compile the pattern (error unchanged).
Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string adapter, constant::RuleType type);

}  // namespace lunvo::rules::common
