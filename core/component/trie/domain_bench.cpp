// Build time, memory per entry and lookup rate of DomainTrie and DomainSet over 200,000
// generated rule-set style patterns: 70% exact names, 20% "+." suffix patterns, 10% "*."
// patterns, under 40 common suffixes, with second-level names of 4 to 14 letters and a third of
// them carrying one more label. Lookups mix hits (half) and misses.
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "component/trie/domain.h"
#include "component/trie/domain_set.h"
#include "component/trie/domain_set_reference_test_util.h"

namespace lunvo::component::trie {
namespace {

constexpr size_t kEntries = 200'000;

const char* const kSuffixes[] = {
    "com",   "net",    "org",    "io",    "cn",    "com.cn", "jp",     "co.jp", "de",    "uk",
    "co.uk", "ru",     "fr",     "br",    "in",    "it",     "nl",     "au",    "com.au", "kr",
    "tw",    "com.tw", "hk",     "com.hk", "us",   "ca",     "es",     "se",    "ch",    "pl",
    "info",  "xyz",    "top",    "dev",   "app",   "me",     "tv",     "cc",    "edu",   "gov"};

struct Corpus {
  std::vector<std::string> patterns;
  std::vector<std::string> queries;
};

// Both bounds are included: 4 and 14 give a remainder of 0 to 10, so 4 to 14 letters.
std::string word(std::mt19937_64& rng, int minLen, int maxLen) {
  int len = minLen + static_cast<int>(rng() % static_cast<uint64_t>(maxLen - minLen + 1));
  std::string s;
  for (int i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
  return s;
}

// Built once, on the first call, from a fixed seed, so the benchmarks in a run share the same
// patterns and queries. The first call is slow and belongs outside a timed loop.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937_64 rng(20240601);
    std::vector<std::string> bare;
    for (size_t i = 0; i < kEntries; ++i) {
      std::string name = word(rng, 4, 14) + "." + kSuffixes[rng() % std::size(kSuffixes)];
      if (rng() % 3 == 0) name = word(rng, 2, 8) + "." + name;
      bare.push_back(name);
      auto kind = rng() % 10;
      // Of the ten values, 0 to 6 give an exact name, 7 and 8 a "+." pattern and 9 a "*." pattern.
      c.patterns.push_back(kind < 7 ? name : kind < 9 ? "+." + name : "*." + name);
    }
    // The count is a power of two, which lets the lookup loops wrap their index with a mask of
    // 4095.
    for (size_t i = 0; i < 4096; ++i) {
      const auto& b = bare[rng() % bare.size()];
      switch (rng() % 4) {
        case 0: c.queries.push_back(b); break;
        case 1: c.queries.push_back("www." + b); break;
        case 2: c.queries.push_back(word(rng, 4, 14) + ".com"); break;
        default: c.queries.push_back("cdn." + word(rng, 4, 14) + ".net"); break;
      }
    }
    return c;
  }();
  return c;
}

size_t heapInUse() { return mallinfo2().uordblks; }

// Compaction is part of the build, so both the time and the memory measured include it. A pattern
// generated twice takes up one place in the trie.
DomainTrie<Empty> buildTrie() {
  DomainTrie<Empty> t;
  for (const auto& p : corpus().patterns) (void)t.Insert(p, Empty{});
  t.Optimize();
  return t;
}

// The corpus is made before the loop to keep its generation out of the time and the heap
// difference.
void BM_TrieBuild(benchmark::State& state) {
  (void)corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    size_t before = heapInUse();
    auto t = buildTrie();
    // Read while t is still alive, so the difference is what the finished trie holds. The counter
    // reports the last iteration; freeing the trie falls inside the timed loop.
    bytes = heapInUse() - before;
    benchmark::DoNotOptimize(t);
  }
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / kEntries;
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_TrieBuild)->Unit(benchmark::kMillisecond);

// The trie is built once up front, so only its conversion to a set is timed. set lives outside the
// loop because the counters read the last one afterwards.
void BM_SetBuild(benchmark::State& state) {
  auto t = buildTrie();
  DomainSetPtr set;
  for (auto _ : state) {
    set = NewDomainSet(t);
    benchmark::DoNotOptimize(set);
  }
  state.counters["bytes_per_entry"] = static_cast<double>(set->SizeBytes()) / kEntries;
  state.counters["nodes_per_entry"] = static_cast<double>(set->NodeCount()) / kEntries;
}
BENCHMARK(BM_SetBuild)->Unit(benchmark::kMillisecond);

// The conversion alone, from the LOUDS form the binary reader produces, beside the plain
// conversion that keeps four arrays of working data per node (the same bytes, checked).
void BM_SetFromLouds(benchmark::State& state) {
  auto parts = BuildLouds(buildTrie());
  auto louds = LoudsSet::FromParts(parts.leaves, parts.labelBitmap, parts.labels);
  // The argument picks the conversion: 0 runs DomainSet::FromLouds, 1 the reference one. Both
  // start from the same LOUDS form, so their times compare directly.
  const bool reference = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    if (reference) {
      auto code = testutil::ReferenceCode(*louds);
      bytes = code.size();
      benchmark::DoNotOptimize(code);
    } else {
      auto set = DomainSet::FromLouds(*louds);
      bytes = set->SizeBytes();
      benchmark::DoNotOptimize(set);
    }
  }
  state.counters["nodes"] = static_cast<double>(louds->NodeCount());
  state.counters["code_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SetFromLouds)->ArgName("reference")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TrieSearch(benchmark::State& state) {
  auto t = buildTrie();
  const auto& qs = corpus().queries;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The mask brings the index back to 0 after query 4095. Adding up the hits uses each result
    // and feeds the ratio below.
    hits += t.Search(qs[i++ & 4095]) != nullptr;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TrieSearch);

// Walks the same queries in the same order as BM_TrieSearch, so the rates of the two can be set
// side by side.
void BM_SetHas(benchmark::State& state) {
  auto set = NewDomainSet(buildTrie());
  const auto& qs = corpus().queries;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += set->Has(qs[i++ & 4095]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SetHas);

}  // namespace
}  // namespace lunvo::component::trie


// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
