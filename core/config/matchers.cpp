/*
 * Turns lists that mix plain entries with geosite, geoip and rule-set references into matchers.
 * The list parsers walk the entries in order: references become matchers at once, while plain
 * entries collect in one shared set that is appended after the loop. The rule-set parsers check
 * the provider's behaviour up front, but the matcher they return looks the provider up by name
 * through its own copy of the provider map. The first bad entry ends the parse with its error, and
 * no matchers are returned.
 */
#include "config/matchers.h"

#include <algorithm>
#include <cctype>

#include "common/base/strings.h"
#include "component/cidr/ip_cidr_set.h"
#include "component/trie/domain_set.h"
#include "log/log.h"
#include "rules/common/host.h"
#include "rules/common/ip.h"
#include "rules/provider/rule_set.h"

namespace lunvo::config {
namespace {

// Only s is lowered, so prefix must be passed in lower case; "GeoSite:cn" then matches "geosite:".
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && AsciiLower(s.substr(0, prefix.size())) == prefix;
}

// The codes of a "kind:a,b" entry: the text between its first ":" and the next ":" (or the end),
// split at ",".
std::vector<std::string> Codes(std::string_view entry) {
  // Callers have already matched a prefix that ends in ":", so the search succeeds.
  // "geosite:cn,ads" gives "cn" and "ads", and "geosite:cn:x" gives only "cn". Empty parts are
  // kept: "geosite:cn," also gives "", and the lookup that follows has to judge it.
  std::string_view rest = entry.substr(entry.find(':') + 1);
  rest = rest.substr(0, rest.find(':'));
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = rest.find(',', start);
    out.emplace_back(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

class DomainSetMatcher final : public constant::DomainMatcher {
public:
  explicit DomainSetMatcher(component::trie::DomainSetPtr set) : set_(std::move(set)) {}
  bool MatchDomain(std::string_view domain) const override { return set_->Has(domain); }

private:
  component::trie::DomainSetPtr set_;
};

// A rule-set matcher looking its provider up in the configuration's own map.
class MapLookup final : public rules::provider::RuleProviderLookup {
public:
  // The map is held by value, so a matcher does not depend on the caller's map staying alive.
  // Providers added to that map later are not seen.
  explicit MapLookup(tunnel::RuleProviders providers) : providers_(std::move(providers)) {}
  constant::provider::RuleProviderPtr Find(const std::string& name) const override {
    auto it = providers_.find(name);
    return it == providers_.end() ? nullptr : it->second;
  }

private:
  tunnel::RuleProviders providers_;
};

Result<constant::provider::RuleProviderPtr> FindProvider(const std::string& name,
                                                         const tunnel::RuleProviders& ruleProviders) {
  auto it = ruleProviders.find(name);
  // A name mapped to a null provider counts as missing, so callers can use the result without
  // another null check.
  if (it == ruleProviders.end() || !it->second) return Failf("not found rule-set: {}", name);
  return it->second;
}

}  // namespace

Result<constant::DomainMatcherPtr> parseDomainRuleSet(const std::string& name, const std::string& adapterName,
                                                      const tunnel::RuleProviders& ruleProviders) {
  auto p = FindProvider(name, ruleProviders);
  if (!p) return Fail(p.error());
  using constant::provider::RuleBehavior;
  const RuleBehavior b = (*p)->Behavior();
  // A provider that holds only addresses cannot answer a domain question, so it is refused. A
  // classical one may hold rules of both kinds and is accepted with a warning.
  if (b == RuleBehavior::IPCIDR) return Failf("rule provider type error, except domain,actual {}", String(b));
  if (b == RuleBehavior::Classical) log::Warnln("{} provider is {}, only matching it contain domain rule", name, String(b));
  return std::make_shared<rules::provider::RuleSet>(name, adapterName, false, true,
                                                    std::make_shared<MapLookup>(ruleProviders));
}

Result<constant::IpMatcherPtr> parseIPRuleSet(const std::string& name, const std::string& adapterName,
                                              const tunnel::RuleProviders& ruleProviders) {
  auto p = FindProvider(name, ruleProviders);
  if (!p) return Fail(p.error());
  using constant::provider::RuleBehavior;
  const RuleBehavior b = (*p)->Behavior();
  // The mirror of parseDomainRuleSet: sets that hold only domains are refused here, and classical
  // ones again pass with a warning.
  if (b == RuleBehavior::Domain) return Failf("rule provider type error, except ipcidr,actual {}", String(b));
  if (b == RuleBehavior::Classical) log::Warnln("{} provider is {}, only matching it contain ip rule", name, String(b));
  return std::make_shared<rules::provider::RuleSet>(name, adapterName, false, true,
                                                    std::make_shared<MapLookup>(ruleProviders));
}

Result<std::vector<constant::DomainMatcherPtr>> parseDomain(const std::vector<std::string>& entries,
                                                            component::trie::DomainTrie<component::trie::Empty>* trie,
                                                            const std::string& adapterName,
                                                            const tunnel::RuleProviders& ruleProviders) {
  std::vector<constant::DomainMatcherPtr> out;
  component::trie::DomainTrie<component::trie::Empty> own;
  // A trie passed in is changed in place, and patterns inserted before a failing entry stay in it.
  if (trie == nullptr) trie = &own;
  for (const auto& entry : entries) {
    if (HasPrefixFold(entry, "geosite:")) {
      for (const auto& code : Codes(entry)) {
        auto m = rules::common::NewGEOSITE(code, adapterName);
        if (!m) return Fail(m.error());
        out.push_back(*m);
      }
    } else if (HasPrefixFold(entry, "rule-set:")) {
      for (const auto& name : Codes(entry)) {
        auto m = parseDomainRuleSet(name, adapterName, ruleProviders);
        if (!m) return Fail(m.error());
        out.push_back(*m);
      }
    } else if (auto r = trie->Insert(entry, {}); !r) {
      return Fail(r.error());
    }
  }
  // Added last and only when there are patterns: {"a.example", "geosite:cn"} gives the cn matcher
  // first, then the set with a.example. A trie that came in filled yields a set even when entries
  // has no plain names.
  if (!trie->IsEmpty()) out.push_back(std::make_shared<DomainSetMatcher>(component::trie::NewDomainSet(*trie)));
  return out;
}

Result<std::vector<constant::IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& entries,
                                                        const std::string& adapterName,
                                                        const tunnel::RuleProviders& ruleProviders) {
  std::vector<constant::IpMatcherPtr> out;
  std::shared_ptr<component::cidr::IpCidrSet> set;
  for (const auto& entry : entries) {
    if (HasPrefixFold(entry, "geoip:")) {
      for (const auto& code : Codes(entry)) {
        auto m = rules::common::NewGEOIP(code, adapterName, false, false);
        if (!m) return Fail(m.error());
        out.push_back(*m);
      }
    } else if (HasPrefixFold(entry, "rule-set:")) {
      for (const auto& name : Codes(entry)) {
        auto m = parseIPRuleSet(name, adapterName, ruleProviders);
        if (!m) return Fail(m.error());
        out.push_back(*m);
      }
    } else {
      // Created on the first plain entry, so a list of references alone returns no empty range
      // set.
      if (!set) set = std::make_shared<component::cidr::IpCidrSet>();
      if (auto r = set->AddIpCidrForString(entry); !r) return Fail(r.error());
    }
  }
  if (set) {
    // Runs once, after the last range is in and before the set is handed out; a failure here fails
    // the whole list.
    if (auto r = set->Merge(); !r) return Fail(r.error());
    out.push_back(set);
  }
  return out;
}

}  // namespace lunvo::config
