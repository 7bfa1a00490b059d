/*
 * Matches a connection by the executable name or path of the process that owns it. Match has the
 * helper fill the process fields of the metadata, picks one of them by rule kind and compares it
 * by regex, wildcard or case folding. NewProcess compiles the regex beforehand, so the regex kinds
 * can use it without a null check.
 */
#include "rules/common/process.h"

#include "component/wildcard/wildcard.h"

namespace lunvo::rules::common {

using constant::RuleType;

std::pair<bool, std::string> Process::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  // The helper writes into m, so it has to run before the fields are read. Without the callback
  // the rule judges whatever m already holds.
  if (helper.FindProcess) helper.FindProcess();
  bool byName = ruleType_ == RuleType::ProcessName || ruleType_ == RuleType::ProcessNameRegex ||
                ruleType_ == RuleType::ProcessNameWildcard;
  const std::string& text = byName ? m.Process : m.ProcessPath;
  switch (ruleType_) {
    case RuleType::ProcessNameRegex:
    case RuleType::ProcessPathRegex: return {regexp_->Search(text), adapter_};
    case RuleType::ProcessNameWildcard:
    case RuleType::ProcessPathWildcard: return {component::wildcard::Match(lowerPattern_, ToLower(text)), adapter_};
    default: return {EqualFold(text, pattern_), adapter_};
  }
}

Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string adapter, RuleType type) {
  RegexPtr re;
  if (type == RuleType::ProcessNameRegex || type == RuleType::ProcessPathRegex) {
    auto r = Regex::Compile(pattern);
    if (!r) return Fail(r.error());
    re = *std::move(r);
  }
  return std::make_shared<Process>(std::string(pattern), std::move(adapter), type, std::move(re));
}

}  // namespace lunvo::rules::common
