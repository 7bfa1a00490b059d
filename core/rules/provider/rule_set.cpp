#include "rules/provider/rule_set.h"

#include "tunnel/tunnel.h"

namespace lunvo::rules::provider {

namespace {

class DispatcherLookup final : public RuleProviderLookup {
public:
  constant::provider::RuleProviderPtr Find(const std::string& name) const override {
    struct Cached {
      uint64_t version = 0;
      std::shared_ptr<const tunnel::RuleProviders> map;
    };
    thread_local Cached cached;
    uint64_t version = tunnel::RuleProvidersVersion();
    if (version != cached.version || !cached.map) {
      cached.map = tunnel::CurrentConfig()->ruleProviders;
      cached.version = version;
    }
    auto it = cached.map->find(name);
    return it == cached.map->end() ? nullptr : it->second;
  }
};

}  // namespace

RuleProviderLookupPtr DispatcherRuleProviders() {
  static const RuleProviderLookupPtr lookup = std::make_shared<DispatcherLookup>();
  return lookup;
}

bool RuleSet::matchWith(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  auto provider = lookup_ ? lookup_->Find(ruleProviderName_) : nullptr;
  if (!provider) return false;
  if (isSrc_) {
    m.SwapSrcDst();
    struct SwapBack {
      constant::Metadata& m;
      ~SwapBack() { m.SwapSrcDst(); }
    } back{m};
    constant::RuleMatchHelper noResolve{nullptr, helper.FindProcess, helper.Repeat};
    return provider->Match(m, noResolve);
  }
  if (noResolveIP_) {
    constant::RuleMatchHelper noResolve{nullptr, helper.FindProcess, helper.Repeat};
    return provider->Match(m, noResolve);
  }
  return provider->Match(m, helper);
}

std::pair<bool, std::string> RuleSet::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  return {matchWith(m, helper), adapter_};
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  constant::Metadata m;
  m.Host = std::string(domain);
  return matchWith(m, {});
}

bool RuleSet::MatchIp(const IpAddr& ip) const {
  constant::Metadata m;
  m.DstIP = ip;
  return matchWith(m, {});
}

}  // namespace lunvo::rules::provider
