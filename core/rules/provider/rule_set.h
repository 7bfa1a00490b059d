#pragma once
// RULE-SET: a rule that consults a named rule provider. It holds only the name and looks the
// provider up at every match, so a provider replaced by a reload or refreshed by its loader is
// seen at once; a name absent at match time matches nothing.

#include <memory>
#include <string>
#include <string_view>

#include "constant/provider/provider.h"
#include "constant/rule.h"

namespace lunvo::rules::provider {

// Where RULE-SET rules find providers by name. Called on every match, from many tasks.
class RuleProviderLookup {
public:
  virtual ~RuleProviderLookup() = default;
  virtual constant::provider::RuleProviderPtr Find(const std::string& name) const = 0;
};
using RuleProviderLookupPtr = std::shared_ptr<const RuleProviderLookup>;

// The dispatcher's current rule-provider map (replaced as a whole on each apply). Each thread
// keeps the map it last read and reloads it when the dispatcher's map changes, and remembers
// which provider each rule found in it, so a match costs one atomic load and a cache check,
// with no lock and no reference count; until a thread matches again it keeps its copy of a
// replaced map alive, so dropped providers are closed by whoever drops them, not by their last
// reference.
RuleProviderLookupPtr DispatcherRuleProviders();

class RuleSet final : public constant::Rule, public constant::DomainMatcher, public constant::IpMatcher {
public:
  RuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP,
          RuleProviderLookupPtr lookup = DispatcherRuleProviders());

  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }
  // With "src" the metadata's source and destination facts are swapped around the provider's
  // match (and always swapped back); the host is not swapped. Without resolution the
  // provider sees no ResolveIP.
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override;
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return ruleProviderName_; }
  std::vector<std::string> ProviderNames() const override { return {ruleProviderName_}; }
  // A fresh metadata with only the host, or only the destination address; no match helper.
  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const IpAddr& ip) const override;

private:
  bool matchWith(constant::Metadata& m, const constant::RuleMatchHelper& helper) const;
  bool matchProvider(constant::provider::RuleProvider& provider, constant::Metadata& m,
                     const constant::RuleMatchHelper& helper) const;
  std::string ruleProviderName_, adapter_;
  bool isSrc_, noResolveIP_;
  RuleProviderLookupPtr lookup_;
  uint64_t id_;  // names this rule in the threads' lookup caches
};

inline std::shared_ptr<RuleSet> NewRuleSet(std::string name, std::string adapter, bool isSrc, bool noResolveIP,
                                           RuleProviderLookupPtr lookup = DispatcherRuleProviders()) {
  return std::make_shared<RuleSet>(std::move(name), std::move(adapter), isSrc, noResolveIP, std::move(lookup));
}

}  // namespace lunvo::rules::provider
