/*
 * Turns an already split rule line into a rule object by comparing the keyword with a list of
 * names, top to bottom, and calling the constructor that fits. Constructors that can fail return a
 * Result of their own concrete type, which is converted to the common one with its error kept.
 * Logic rules and SUB-RULE also receive a pointer to the entry function, so they can build their
 * inner rules through the same list and nesting becomes recursion.
 */
#include "rules/parser.h"

#include <algorithm>

#include "rules/common/host.h"
#include "rules/common/inbound.h"
#include "rules/common/ip.h"
#include "rules/common/port.h"
#include "rules/common/process.h"
#include "rules/provider/rule_set.h"

namespace lunvo::rules {

using constant::RulePtr;
using constant::RuleType;

namespace {

// Moves the concrete pointer into a RulePtr, so ownership passes on without a change to the
// reference count; an error is handed on as it is.
template <typename T>
Result<RulePtr> up(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return RulePtr(*std::move(r));
}

bool has(const std::vector<std::string>& params, std::string_view p) {
  return std::find(params.begin(), params.end(), p) != params.end();
}

}  // namespace

Result<RulePtr> ParseRule(const std::string& tp, const std::string& payload, const std::string& target,
                          const std::vector<std::string>& params, const logic::SubRuleMapPtr& subRules) {
  using namespace common;
  // Runs before the keyword is looked up, so an unknown keyword with an empty payload also gets
  // this error, not the unsupported one.
  if (payload.empty() && tp != "MATCH") return Failf("missing subsequent parameters: {}", tp);
  const bool src = has(params, "src");
  const bool noResolve = src || has(params, "no-resolve");
  const logic::ParseRuleFunc parse = &ParseRule;

  // These four are lowered here and so print lowered: Shop.EXAMPLE becomes shop.example. A regular
  // expression keeps its case, as lowering would turn \D into \d and change its meaning.
  if (tp == "DOMAIN") return RulePtr(std::make_shared<Domain>(ToLower(payload), target));
  if (tp == "DOMAIN-SUFFIX") return RulePtr(std::make_shared<DomainSuffix>(ToLower(payload), target));
  if (tp == "DOMAIN-KEYWORD") return RulePtr(std::make_shared<DomainKeyword>(ToLower(payload), target));
  if (tp == "DOMAIN-WILDCARD") return RulePtr(std::make_shared<DomainWildcard>(ToLower(payload), target));
  if (tp == "DOMAIN-REGEX") return up(NewDomainRegex(payload, target));
  if (tp == "GEOSITE") return up(NewGEOSITE(payload, target));
  if (tp == "GEOIP") return up(NewGEOIP(payload, target, src, noResolve));
  // The SRC- address forms pass true for both flags, whatever params holds.
  if (tp == "SRC-GEOIP") return up(NewGEOIP(payload, target, true, true));
  if (tp == "IP-ASN") return up(NewIPASN(payload, target, src, noResolve));
  if (tp == "SRC-IP-ASN") return up(NewIPASN(payload, target, true, true));
  if (tp == "IP-CIDR" || tp == "IP-CIDR6") return up(NewIPCIDR(payload, target, {src, noResolve}));
  if (tp == "SRC-IP-CIDR") return up(NewIPCIDR(payload, target, {true, true}));
  if (tp == "IP-SUFFIX") return up(NewIPSuffix(payload, target, src, noResolve));
  if (tp == "SRC-IP-SUFFIX") return up(NewIPSuffix(payload, target, true, true));
  if (tp == "SRC-PORT") return up(NewPort(payload, target, RuleType::SrcPort));
  if (tp == "DST-PORT") return up(NewPort(payload, target, RuleType::DstPort));
  if (tp == "IN-PORT") return up(NewPort(payload, target, RuleType::InPort));
  if (tp == "DSCP") return up(NewDSCP(payload, target));
  if (tp == "IN-USER") return up(NewInUser(payload, target));
  if (tp == "IN-NAME") return up(NewInName(payload, target));
  if (tp == "IN-TYPE") return up(NewInType(payload, target));
  if (tp == "PROCESS-NAME") return up(NewProcess(payload, target, RuleType::ProcessName));
  if (tp == "PROCESS-PATH") return up(NewProcess(payload, target, RuleType::ProcessPath));
  if (tp == "PROCESS-NAME-REGEX") return up(NewProcess(payload, target, RuleType::ProcessNameRegex));
  if (tp == "PROCESS-PATH-REGEX") return up(NewProcess(payload, target, RuleType::ProcessPathRegex));
  if (tp == "PROCESS-NAME-WILDCARD") return up(NewProcess(payload, target, RuleType::ProcessNameWildcard));
  if (tp == "PROCESS-PATH-WILDCARD") return up(NewProcess(payload, target, RuleType::ProcessPathWildcard));
  if (tp == "NETWORK") return up(NewNetworkType(payload, target));
  // This constructor gives no Result to unwrap, so a RULE-SET line cannot be refused at this
  // point.
  if (tp == "RULE-SET") return RulePtr(provider::NewRuleSet(payload, target, src, noResolve));
  if (tp == "SUB-RULE") return up(logic::NewSubRule(payload, target, subRules, parse));
  if (tp == "MATCH") return RulePtr(std::make_shared<MatchRule>(target));
  if (tp == "AND") return up(logic::NewAND(payload, target, parse));
  if (tp == "OR") return up(logic::NewOR(payload, target, parse));
  if (tp == "NOT") return up(logic::NewNOT(payload, target, parse));
  if (tp == "UID") return Fail("uid rule not support this platform");
  return Failf("unsupported rule type: {}", tp);
}

}  // namespace lunvo::rules
