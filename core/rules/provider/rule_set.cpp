#include "rules/provider/rule_set.h"

#include <array>
#include <atomic>

#include "constant/provider/dispatcher.h"

namespace lunvo::rules::provider {

namespace {

// What a thread knows of the dispatcher's provider map: the map it last read (kept alive by
// this reference until the thread reads a newer one) and, per RULE-SET rule, the provider the
// rule found in it. A match then costs one atomic load and a slot check; the map is searched
// only after an apply, or when two rules share a slot.
struct ThreadMap {
  struct Slot {
    uint64_t rule = 0;  // the rule's id (never reused, unlike its address)
    uint64_t version = 0;
    constant::provider::RuleProvider* provider = nullptr;
  };
  uint64_t version = 0;
  std::shared_ptr<const constant::provider::RuleProviderMap> map;
  // Matches in progress on this thread. A provider may match through rules of its own (a
  // classical set's logic rules); while an outer match holds a provider from map, map stays.
  int depth = 0;
  std::array<Slot, 64> slots{};
};

ThreadMap& threadMap() {
  thread_local ThreadMap t;
  return t;
}

// The provider named, from the thread's map when it is current. hold is set (and the result
// lives in it) only when a nested match meets a newer map than the outer match holds.
constant::provider::RuleProvider* findCurrent(uint64_t ruleId, const std::string& name,
                                              constant::provider::RuleProviderPtr& hold) {
  ThreadMap& t = threadMap();
  const uint64_t version = constant::provider::CurrentDispatcher().RuleProvidersVersion();
  if (version != t.version || !t.map) {
    if (t.depth > 0) {
      auto map = constant::provider::CurrentDispatcher().RuleProviders();
      auto it = map->find(name);
      if (it == map->end()) return nullptr;
      hold = it->second;
      return hold.get();
    }
    t.map = constant::provider::CurrentDispatcher().RuleProviders();
    t.version = version;
  }
  ThreadMap::Slot& slot = t.slots[ruleId % t.slots.size()];
  if (slot.rule != ruleId || slot.version != version) {
    auto it = t.map->find(name);
    slot = {ruleId, version, it == t.map->end() ? nullptr : it->second.get()};
  }
  return slot.provider;
}

class DispatcherLookup final : public RuleProviderLookup {
public:
  constant::provider::RuleProviderPtr Find(const std::string& name) const override {
    ThreadMap& t = threadMap();
    const uint64_t version = constant::provider::CurrentDispatcher().RuleProvidersVersion();
    std::shared_ptr<const constant::provider::RuleProviderMap> map = t.map;
    if (version != t.version || !map) {
      map = constant::provider::CurrentDispatcher().RuleProviders();
      if (t.depth == 0) {
        t.map = map;
        t.version = version;
      }
    }
    auto it = map->find(name);
    return it == map->end() ? nullptr : it->second;
  }
};

const DispatcherLookup* dispatcherLookup() {
  static const auto* lookup = new DispatcherLookup();
  return lookup;
}

std::atomic<uint64_t> nextRuleId{1};

}  // namespace

RuleProviderLookupPtr DispatcherRuleProviders() {
  // Never destroyed: rules may still match on io threads while statics are destroyed.
  static const auto* lookup = new RuleProviderLookupPtr(dispatcherLookup(), [](const RuleProviderLookup*) {});
  return *lookup;
}

RuleSet::RuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP,
                 RuleProviderLookupPtr lookup)
    : ruleProviderName_(std::move(ruleProviderName)), adapter_(std::move(adapter)), isSrc_(isSrc),
      noResolveIP_(noResolveIP || isSrc), lookup_(std::move(lookup)), id_(nextRuleId.fetch_add(1)) {}

bool RuleSet::matchProvider(constant::provider::RuleProvider& provider, constant::Metadata& m,
                            const constant::RuleMatchHelper& helper) const {
  if (isSrc_) {
    m.SwapSrcDst();
    struct SwapBack {
      constant::Metadata& m;
      ~SwapBack() { m.SwapSrcDst(); }
    } back{m};
    constant::RuleMatchHelper noResolve{nullptr, helper.FindProcess, helper.Repeat};
    return provider.Match(m, noResolve);
  }
  if (noResolveIP_) {
    constant::RuleMatchHelper noResolve{nullptr, helper.FindProcess, helper.Repeat};
    return provider.Match(m, noResolve);
  }
  return provider.Match(m, helper);
}

bool RuleSet::matchWith(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  if (lookup_.get() == dispatcherLookup()) {
    constant::provider::RuleProviderPtr hold;
    constant::provider::RuleProvider* provider = findCurrent(id_, ruleProviderName_, hold);
    if (provider == nullptr) return false;
    ThreadMap& t = threadMap();
    ++t.depth;
    struct Leave {
      ThreadMap& t;
      ~Leave() { --t.depth; }
    } leave{t};
    return matchProvider(*provider, m, helper);
  }
  auto provider = lookup_ ? lookup_->Find(ruleProviderName_) : nullptr;
  if (!provider) return false;
  return matchProvider(*provider, m, helper);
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
