#pragma once
// The enumerations of providers: where content comes from (VehicleType), what a provider
// serves (ProviderType), what a rule provider's entries are (RuleBehavior, whose byte form is
// the behaviour byte of binary rule-set files) and how its content is encoded (RuleFormat).

#include <cstdint>
#include <string_view>

#include "common/base/error.h"
#include "constant/enum_format.h"

namespace lunvo::constant::provider {

enum class VehicleType : int64_t {
  File,
  HTTP,
  Compatible,
  Inline,
};

enum class ProviderType : int64_t {
  Proxy,
  Rule,
};

enum class RuleBehavior : int64_t {
  Domain,
  IPCIDR,
  Classical,
};

enum class RuleFormat : int64_t {
  YamlRule,
  TextRule,
  UrsRule,
};

// "File", "HTTP", "Compatible", "Inline"; "Unknown" outside the list.
std::string_view String(VehicleType t);
// "Proxy", "Rule"; "Unknown" outside the list.
std::string_view String(ProviderType t);
// "Domain", "IPCIDR", "Classical"; "Unknown" outside the list.
std::string_view String(RuleBehavior b);
// "YamlRule", "TextRule", "UrsRule"; "Unknown" outside the list.
std::string_view String(RuleFormat f);

// 0, 1, 2 for the three behaviours, 255 for anything else.
uint8_t Byte(RuleBehavior b);

// Exactly "domain", "ipcidr" or "classical"; else "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view text);
// Exactly "yaml" or "" (absent), "text", "urs"; else "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

}  // namespace lunvo::constant::provider
