// RULE-SET matching against the raw lookup it wraps: 100,000 generated domain patterns in a
// DomainSet, matched directly (BM_RawDomainSet) and through a RULE-SET rule that finds its
// provider in the dispatcher's map at every match (BM_RuleSetRule). Goal: the rule keeps at
// least 0.8 of the raw lookup rate. Run with scripts/bench-rules.sh.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "component/trie/domain.h"
#include "component/trie/domain_set.h"
#include "rules/provider/rule_set.h"
#include "tunnel/tunnel.h"

namespace lunvo::rules::provider {
namespace {

using component::trie::DomainSetPtr;

constexpr size_t kEntries = 100'000;

std::string word(std::mt19937_64& rng, int minLen, int maxLen) {
  int len = minLen + static_cast<int>(rng() % static_cast<uint64_t>(maxLen - minLen + 1));
  std::string s;
  for (int i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
  return s;
}

struct Corpus {
  DomainSetPtr set;
  std::vector<std::string> queries;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    static const char* const kSuffixes[] = {"com", "net", "org", "io", "cn", "com.cn", "jp", "de", "co.uk", "ru"};
    Corpus c;
    std::mt19937_64 rng(20240602);
    component::trie::DomainTrie<component::trie::Empty> trie;
    std::vector<std::string> bare;
    for (size_t i = 0; i < kEntries; ++i) {
      std::string name = word(rng, 4, 14) + "." + kSuffixes[rng() % std::size(kSuffixes)];
      bare.push_back(name);
      (void)trie.Insert(rng() % 4 == 0 ? "+." + name : name, {});
    }
    c.set = component::trie::NewDomainSet(trie);
    for (size_t i = 0; i < 4096; ++i) {
      const auto& b = bare[rng() % bare.size()];
      c.queries.push_back(rng() % 2 ? b : word(rng, 4, 14) + ".com");
    }
    return c;
  }();
  return c;
}

// A domain-behaviour provider over the set, as a rule provider serves it.
class SetProvider final : public constant::provider::RuleProvider {
public:
  explicit SetProvider(DomainSetPtr set) : set_(std::move(set)) {}
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return "bench"; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::File; }
  constant::provider::RuleBehavior Behavior() const override { return constant::provider::RuleBehavior::Domain; }
  int64_t Count() const override { return int64_t(kEntries); }
  std::any Strategy() const override { return set_; }
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper&) override { return set_->Has(m.RuleHost()); }

private:
  DomainSetPtr set_;
};

void BM_RawDomainSet(benchmark::State& state) {
  const auto& c = corpus();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += c.set->Has(c.queries[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RawDomainSet);

void BM_RuleSetRule(benchmark::State& state) {
  const auto& c = corpus();
  tunnel::UpdateRules({}, {}, {{"bench", std::make_shared<SetProvider>(c.set)}});
  auto rule = NewRuleSet("bench", "Proxy", false, false);
  // One connection record, as the dispatcher matches one connection's record against its
  // rules; its host is set to the query (a short copy into a buffer already grown).
  constant::Metadata m;
  m.Host.reserve(64);
  constant::RuleMatchHelper helper;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    m.Host.assign(c.queries[i++ & 4095]);
    hits += rule->Match(m, helper).first;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(int64_t(state.iterations()));
  tunnel::UpdateRules({}, {}, {});
}
BENCHMARK(BM_RuleSetRule);

}  // namespace
}  // namespace lunvo::rules::provider

BENCHMARK_MAIN();
