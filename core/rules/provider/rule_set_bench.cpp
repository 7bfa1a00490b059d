// Rule sets, in one run (scripts/bench.sh rules):
// - RULE-SET matching against the raw lookup it wraps: 100,000 generated domain patterns in a
//   DomainSet, matched directly (BM_RawDomainSet) and through a RULE-SET rule that finds a real
//   domain provider in the dispatcher's map at every match (BM_RuleSetRule). Goal: the rule
//   keeps at least 0.8 of the raw lookup rate.
// - Loading a binary rule set of 1,000,000 domains (BM_UrsLoad) against decompressing the same
//   file whole and reading its domain set alone (BM_ZstdThenDomainSetRead). Goal: at most 1.5x.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <zstd.h>

#include "component/trie/domain.h"
#include "component/trie/domain_set.h"
#include "component/trie/domain_set_writer_test_util.h"
#include "rules/provider/provider.h"
#include "rules/provider/rule_set.h"
#include "rules/provider/urs_test_util.h"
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
  std::vector<std::string> patterns;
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
      c.patterns.push_back(rng() % 4 == 0 ? "+." + name : name);
      (void)trie.Insert(c.patterns.back(), {});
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

// Both loops take the query the same way, from a connection record whose host is set to it (a
// short copy into a buffer already grown), so the difference is the rule's own cost.
void BM_RawDomainSet(benchmark::State& state) {
  const auto& c = corpus();
  constant::Metadata m;
  m.Host.reserve(64);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    m.Host.assign(c.queries[i++ & 4095]);
    hits += c.set->Has(m.RuleHost());
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RawDomainSet);

void BM_RuleSetRule(benchmark::State& state) {
  const auto& c = corpus();
  // A real domain provider whose store is built from the same patterns the same way.
  auto provider = InlineProvider::New("bench", constant::provider::RuleBehavior::Domain, c.patterns, nullptr);
  if (provider->Count() != int64_t(c.patterns.size())) {
    state.SkipWithError("the provider refused patterns");
    return;
  }
  tunnel::UpdateRules({}, {}, {{"bench", provider}});
  auto rule = NewRuleSet("bench", "Proxy", false, false);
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

// ---- binary set load ----

constexpr size_t kLoadEntries = 1'000'000;

struct UrsFile {
  std::vector<uint8_t> compressed;
  size_t rawSize = 0;
  size_t setOffset = 0;
};

const UrsFile& ursFile() {
  static const UrsFile f = [] {
    static const char* const kSuffixes[] = {"com", "net", "org", "io", "cn", "jp", "de", "ru"};
    std::mt19937_64 rng(7);
    component::trie::DomainTrie<component::trie::Empty> trie;
    for (size_t i = 0; i < kLoadEntries; ++i) {
      (void)trie.Insert(word(rng, 5, 16) + "." + kSuffixes[rng() % std::size(kSuffixes)], {});
    }
    auto raw = testutil::Urs(0, int64_t(kLoadEntries), {},
                             component::trie::testutil::WriteDomainSetBin(*component::trie::NewDomainSet(trie)));
    UrsFile out;
    out.rawSize = raw.size();
    out.setOffset = 21;
    out.compressed = testutil::Zstd(raw);
    return out;
  }();
  return f;
}

void BM_UrsLoad(benchmark::State& state) {
  const auto& f = ursFile();
  if (f.compressed.empty()) {
    state.SkipWithError("zstd tool unavailable");
    return;
  }
  for (auto _ : state) {
    DomainStrategy s;
    auto r = RulesParse(f.compressed, s, constant::provider::RuleFormat::UrsRule);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s.Set());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.rawSize));
}
BENCHMARK(BM_UrsLoad)->Unit(benchmark::kMillisecond);

// The floor: the same decompressor over the whole file into one buffer sized in advance, then
// the domain-set reader over it.
void BM_ZstdThenDomainSetRead(benchmark::State& state) {
  const auto& f = ursFile();
  if (f.compressed.empty()) {
    state.SkipWithError("zstd tool unavailable");
    return;
  }
  for (auto _ : state) {
    std::vector<uint8_t> out(f.rawSize);
    const size_t got = ZSTD_decompress(out.data(), out.size(), f.compressed.data(), f.compressed.size());
    if (ZSTD_isError(got)) {
      state.SkipWithError(ZSTD_getErrorName(got));
      break;
    }
    std::span<const uint8_t> in(out.data() + f.setOffset, got - f.setOffset);
    auto set = component::trie::ReadDomainSetBin(in);
    if (!set) {
      state.SkipWithError(set.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*set);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.rawSize));
}
BENCHMARK(BM_ZstdThenDomainSetRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lunvo::rules::provider

BENCHMARK_MAIN();
