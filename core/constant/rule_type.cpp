/*
 * Gives a rule type its printed name by using its numeric value as a position in one text table.
 */
#include "constant/rule_type.h"

#include "constant/enum_table.h"

namespace lunvo::constant {
namespace {

// The order must match the RuleType declaration: GeoSite is 5 and reads the sixth entry. Two
// swapped texts would still compile and print wrong names, so add a new enumerator and its text at
// the same position.
constexpr std::array<std::string_view, 35> kRuleTypeText = {
    "Domain",           "DomainSuffix",     "DomainKeyword",       "DomainRegex",
    "DomainWildcard",   "GeoSite",          "GeoIP",               "SrcGeoIP",
    "IPASN",            "SrcIPASN",         "IPCIDR",              "SrcIPCIDR",
    "IPSuffix",         "SrcIPSuffix",      "SrcPort",             "DstPort",
    "InPort",           "DSCP",             "InUser",              "InName",
    "InType",           "ProcessName",      "ProcessPath",         "ProcessNameRegex",
    "ProcessPathRegex", "ProcessNameWildcard", "ProcessPathWildcard", "RuleSet",
    "Network",          "Uid",              "SubRules",            "Match",
    "AND",              "OR",               "NOT",
};

}  // namespace

std::string_view String(RuleType t) { return detail::EnumText(kRuleTypeText, t, "Unknown"); }

}  // namespace lunvo::constant
