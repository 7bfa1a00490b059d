/*
 * Builds rules out of inner rules and follows SUB-RULE into named lists. The four constructor
 * functions go through newLogic, which cuts the payload into top-level parenthesised groups and
 * hands each to the caller's factory; that factory may come back here for a nested logic rule.
 * Match asks the inner rules in order and stops once the verdict is settled. NOT and SUB-RULE are
 * checked for exactly one inner rule when built, because Match and Payload index the first one
 * without looking.
 */
#include "rules/logic/logic.h"

#include <algorithm>
#include <set>

#include "rules/common/payload.h"

namespace lunvo::rules::logic {

using constant::RuleType;

namespace {

// Matches "(" and ")" by a stack; the ranges sorted by start.
Result<std::vector<Range>> format(std::string_view payload) {
  // Holds the positions of the "(" still open. For "((A),(B))" the pairs close as 1-3, 5-7 and
  // 0-8, and sorting by start puts the outer pair 0-8 first. Parentheses inside a regex payload
  // are counted as well, so they have to balance.
  std::vector<size_t> stack;
  std::vector<Range> ranges;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      stack.push_back(i);
    } else if (payload[i] == ')') {
      if (stack.empty()) return Fail("missing '('");
      ranges.push_back({stack.back(), i});
      stack.pop_back();
    }
  }
  if (!stack.empty()) return Fail("format error is missing )");
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  return ranges;
}

Result<constant::RulePtr> payloadToRule(std::string_view subPayload, const ParseRuleFunc& parse) {
  auto p = common::ParseRulePayload(subPayload, false);
  if (p.keyword.empty()) return Failf("[{}] format is error", subPayload);
  if (p.keyword == "MATCH" || p.keyword == "SUB-RULE") {
    return Failf("unsupported rule type [{}] on logic rule", p.keyword);
  }
  // An inner rule gets an empty target, since the outer rule reports its own, and no list map,
  // since SUB-RULE has just been refused.
  return parse(p.keyword, p.payload, "", p.params, nullptr);
}

// The factory's signature carries no depth, so the recursion through it is counted here,
// separately for each thread.
thread_local int nesting = 0;

Result<std::vector<constant::RulePtr>> parsePayload(std::string_view payload, const ParseRuleFunc& parse) {
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') return Fail("payload format error");
  auto ranges = format(payload);
  if (!ranges) return Fail(ranges.error());
  // The test comes before the increment, so this return leaves the count untouched; from then on
  // Leave restores it on every way out, errors included. The outermost rule sees 0, so 32 levels
  // are accepted and the 33rd is refused.
  if (nesting >= kMaxNesting) return Fail("logic rules nested too deeply");
  ++nesting;
  struct Leave {
    ~Leave() { --nesting; }
  } leave;
  std::vector<constant::RulePtr> rules;
  // Ranges come sorted by start, so one inside a taken range starts before that range's end:
  // skipping those keeps only the top-level groups without comparing every pair.
  size_t takenEnd = 0;
  bool taken = false;
  for (const auto& r : *ranges) {
    // A pair spanning the whole payload is the wrapper and not a rule: "((DOMAIN,x))" gives one
    // inner rule, "(DOMAIN,x)" gives none.
    if (r.start == 0 && r.end == payload.size() - 1) continue;
    if (taken && r.start < takenEnd) continue;
    taken = true;
    takenEnd = r.end;
    auto rule = payloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse);
    if (!rule) return Fail(rule.error());
    rules.push_back(*std::move(rule));
  }
  return rules;
}

}  // namespace

Result<LogicPtr> newLogic(std::string_view payload, std::string adapter, RuleType type, const ParseRuleFunc& parse,
                          SubRuleMapPtr subRules) {
  auto logic = std::make_shared<Logic>(std::string(payload), std::move(adapter), type);
  // A SUB-RULE payload is one bare group, which parsePayload would skip as the wrapper. The added
  // pair turns "(NETWORK,tcp)" into "((NETWORK,tcp))", so the group is read as a rule; the Logic
  // itself keeps the payload as written.
  std::string wrapped = type == RuleType::SubRules ? "(" + std::string(payload) + ")" : std::string(payload);
  auto rules = parsePayload(wrapped, parse);
  if (!rules) return Fail(rules.error());
  logic->rules_ = *std::move(rules);
  logic->subRules_ = std::move(subRules);
  return logic;
}

Result<LogicPtr> NewAND(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return newLogic(payload, std::move(adapter), RuleType::AND, parse, nullptr);
}

Result<LogicPtr> NewOR(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return newLogic(payload, std::move(adapter), RuleType::OR, parse, nullptr);
}

Result<LogicPtr> NewNOT(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  auto l = newLogic(payload, std::move(adapter), RuleType::NOT, parse, nullptr);
  if (!l) return l;
  if ((*l)->Rules().size() != 1) return Fail("not rule must contain one rule");
  return l;
}

Result<LogicPtr> NewSubRule(std::string_view payload, std::string adapter, SubRuleMapPtr subRules,
                            const ParseRuleFunc& parse) {
  auto l = newLogic(payload, std::move(adapter), RuleType::SubRules, parse, std::move(subRules));
  if (!l) return l;
  if ((*l)->Rules().size() != 1) return Fail("Sub-Rule rule must contain one rule");
  return l;
}

// The recursion ends only if the lists form no cycle, which VerifySubRuleCircularReferences
// checks.
std::pair<bool, std::string> matchSubRules(constant::Metadata& m, const std::string& name, const SubRuleMap& subRules,
                                           const constant::RuleMatchHelper& helper) {
  auto it = subRules.find(name);
  if (it == subRules.end()) return {false, ""};
  for (const auto& rule : it->second) {
    auto [matched, target] = rule->Match(m, helper);
    if (!matched) continue;
    // The adapter of a SUB-RULE is the name of a list and not a target, so the target has to come
    // from that list. Its Match was true only because that list reached a verdict.
    if (rule->RuleType() == RuleType::SubRules) return matchSubRules(m, rule->Adapter(), subRules, helper);
    return {true, rule->Adapter()};
  }
  return {false, ""};
}

std::pair<bool, std::string> Logic::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  switch (ruleType_) {
    case RuleType::SubRules: {
      if (!rules_[0]->Match(m, helper).first) return {false, ""};
      if (!subRules_) return {false, ""};
      return matchSubRules(m, adapter_, *subRules_, helper);
    }
    case RuleType::NOT:
      // The inner rule's own target is dropped; only its verdict is turned round.
      if (!rules_.empty() && !rules_[0]->Match(m, helper).first) return {true, adapter_};
      return {false, ""};
    case RuleType::OR:
      for (const auto& r : rules_) {
        if (r->Match(m, helper).first) return {true, adapter_};
      }
      return {false, ""};
    default:  // AND
      for (const auto& r : rules_) {
        if (!r->Match(m, helper).first) return {false, ""};
      }
      return {true, adapter_};
  }
}

std::string Logic::Payload() const {
  // payload_ holds the written text until the first call replaces it with the display form. The
  // once flag makes concurrent readers wait for that write, and keeps a later call from writing
  // while others read.
  std::call_once(payloadOnce_, [this] {
    auto item = [](const constant::RulePtr& r) {
      return "(" + std::string(constant::String(r->RuleType())) + "," + r->Payload() + ")";
    };
    switch (ruleType_) {
      case RuleType::AND:
      case RuleType::OR: {
        std::string sep = ruleType_ == RuleType::AND ? " && " : " || ";
        std::string out;
        for (size_t i = 0; i < rules_.size(); ++i) {
          if (i > 0) out += sep;
          out += item(rules_[i]);
        }
        payload_ = "(" + out + ")";
        break;
      }
      case RuleType::NOT: payload_ = "(!" + item(rules_[0]) + ")"; break;
      default: break;
    }
  });
  return payload_;
}

std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> out;
  for (const auto& r : rules_) {
    auto names = r->ProviderNames();
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

namespace {

// Walks the lists depth first. path is the chain of names from the starting list to this one, and
// it is left unpopped on error because the caller then gives up the whole walk.
Result<void> verify(const std::string& name, const SubRuleMap& subRules, std::vector<std::string>& path,
                    std::set<std::string>& clean) {
  // A list already walked without error reaches no cycle, whatever path leads to it again;
  // remembering it keeps a profile of lists that each name the next several times from
  // costing a walk per path.
  if (clean.contains(name)) return {};
  path.push_back(name);
  auto it = subRules.find(name);
  if (it != subRules.end()) {
    for (size_t i = 0; i < it->second.size(); ++i) {
      const auto& rule = it->second[i];
      if (rule->RuleType() != RuleType::SubRules) continue;
      std::string target = rule->Adapter();
      // i counts from 0, so a bad reference in the second rule of list a is reported as
      // "sub-rule[1:a]".
      if (!subRules.contains(target)) return Failf("sub-rule[{}:{}] error: [{}] not found", i, name, target);
      if (std::find(path.begin(), path.end(), target) != path.end()) {
        // The repeated name is appended so that the message shows the loop closed. The text starts
        // at the list where the walk began, so a loop entered later reads like "a->b->c->b".
        path.push_back(target);
        std::string joined;
        for (size_t k = 0; k < path.size(); ++k) joined += (k ? "->" : "") + path[k];
        return Failf("sub-rule error: circular references [{}]", joined);
      }
      if (auto r = verify(target, subRules, path, clean); !r) return r;
    }
  }
  path.pop_back();
  // Set only after every rule of the list has passed; marking it earlier would hide a cycle that
  // is still being walked.
  clean.insert(name);
  return {};
}

}  // namespace

Result<void> VerifySubRuleCircularReferences(const SubRuleMap& subRules) {
  // Shared by all starting lists, so each list is walked through at most once, while path starts
  // afresh for each.
  std::set<std::string> clean;
  for (const auto& [name, _] : subRules) {
    std::vector<std::string> path;
    if (auto r = verify(name, subRules, path, clean); !r) return r;
  }
  return {};
}

}  // namespace lunvo::rules::logic
