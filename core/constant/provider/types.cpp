/*
 * Converts the provider enumerations to text and bytes and parses their configuration words. The
 * String overloads look a value up by position in the tables below, while Byte and the parsers
 * spell out each case.
 */
#include "constant/provider/types.h"

#include <array>

#include "constant/enum_table.h"

namespace lunvo::constant::provider {
namespace {

// An entry's position is its enumerator's value, so each table must keep the order of its enum:
// HTTP is 1 and reads the second entry.
constexpr std::array<std::string_view, 4> kVehicleTypeText = {"File", "HTTP", "Compatible", "Inline"};
constexpr std::array<std::string_view, 2> kProviderTypeText = {"Proxy", "Rule"};
constexpr std::array<std::string_view, 3> kRuleBehaviorText = {"Domain", "IPCIDR", "Classical"};
constexpr std::array<std::string_view, 3> kRuleFormatText = {"YamlRule", "TextRule", "UrsRule"};

}  // namespace

std::string_view String(VehicleType t) { return detail::EnumText(kVehicleTypeText, t, "Unknown"); }
std::string_view String(ProviderType t) { return detail::EnumText(kProviderTypeText, t, "Unknown"); }
std::string_view String(RuleBehavior b) { return detail::EnumText(kRuleBehaviorText, b, "Unknown"); }
std::string_view String(RuleFormat f) { return detail::EnumText(kRuleFormatText, f, "Unknown"); }

uint8_t Byte(RuleBehavior b) {
  switch (b) {
    case RuleBehavior::Domain: return 0;
    case RuleBehavior::IPCIDR: return 1;
    case RuleBehavior::Classical: return 2;
  }
  // Reached by values cast from outside the enumerators, such as 3 or -1.
  return 255;
}

// Case-sensitive: the "IPCIDR" that String prints is rejected here.
Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior::Domain;
  if (text == "ipcidr") return RuleBehavior::IPCIDR;
  if (text == "classical") return RuleBehavior::Classical;
  return Failf("unsupported behavior type: {}", text);
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  if (text.empty() || text == "yaml") return RuleFormat::YamlRule;
  if (text == "text") return RuleFormat::TextRule;
  if (text == "urs") return RuleFormat::UrsRule;
  return Failf("unsupported format type: {}", text);
}

}  // namespace lunvo::constant::provider
