// The concurrent map against std::unordered_map under std::shared_mutex, with 16 threads on a
// read-mostly load (90% Load, 10% Store) and a mixed load (50% Load, 25% Store,
// 25% LoadOrStore). Both start with the whole key space present.
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "common/xsync/map.h"

namespace {

using lunvo::common::xsync::Map;
// A power of two, so run can turn random bits into a key with a mask.
constexpr uint64_t kKeys = 1 << 16;

struct LockedMap {
  std::pair<uint64_t, bool> Load(uint64_t k) {
    std::shared_lock lk(mu);
    auto it = m.find(k);
    return it == m.end() ? std::make_pair(uint64_t{0}, false) : std::make_pair(it->second, true);
  }
  void Store(uint64_t k, uint64_t v) {
    std::unique_lock lk(mu);
    m[k] = v;
  }
  // Takes the exclusive lock even when the key is present, since try_emplace may insert. The flag
  // is inverted to mean "was already there", as in Map.
  std::pair<uint64_t, bool> LoadOrStore(uint64_t k, uint64_t v) {
    std::unique_lock lk(mu);
    auto [it, inserted] = m.try_emplace(k, v);
    return {it->second, !inserted};
  }
  std::shared_mutex mu;
  std::unordered_map<uint64_t, uint64_t> m;
};

// One filled map for each M, used by all its benchmarks and never freed. The static's
// initialisation lets one thread fill it while the others wait.
template <typename M>
M& shared() {
  static M* m = [] {
    auto* x = new M();
    for (uint64_t k = 0; k < kKeys; ++k) x->Store(k, k);
    return x;
  }();
  return *m;
}

// percent of Loads; the rest split between Store and LoadOrStore by storeShare.
template <typename M>
void run(benchmark::State& state, int loadPct, int storeOfRest) {
  M& m = shared<M>();
  // Differs for each thread and is not zero, a state the xorshift steps below could never leave.
  uint64_t x = 0x9e3779b97f4a7c15ULL * (state.thread_index() + 1);
  uint64_t sink = 0;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const uint64_t k = x & (kKeys - 1);
    // Drawn from the upper half of x, while the key uses the low 16 bits, so the operation is not
    // tied to the key.
    const int dice = static_cast<int>((x >> 32) % 100);
    if (dice < loadPct) {
      sink += m.Load(k).first;
    } else if ((dice - loadPct) * 100 < (100 - loadPct) * storeOfRest) {
      m.Store(k, x);
    } else {
      sink += m.LoadOrStore(k, x).first;
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}

// With 90 and 100, rolls 90 to 99 all store, so LoadOrStore is not reached.
void BM_XsyncReadMostly(benchmark::State& s) { run<Map<uint64_t, uint64_t>>(s, 90, 100); }
void BM_LockedReadMostly(benchmark::State& s) { run<LockedMap>(s, 90, 100); }
// With 50 and 50, rolls 50 to 74 store and 75 to 99 go to LoadOrStore.
void BM_XsyncMixed(benchmark::State& s) { run<Map<uint64_t, uint64_t>>(s, 50, 50); }
void BM_LockedMixed(benchmark::State& s) { run<LockedMap>(s, 50, 50); }

BENCHMARK(BM_XsyncReadMostly)->Threads(16)->UseRealTime();
BENCHMARK(BM_LockedReadMostly)->Threads(16)->UseRealTime();
BENCHMARK(BM_XsyncMixed)->Threads(16)->UseRealTime();
BENCHMARK(BM_LockedMixed)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
