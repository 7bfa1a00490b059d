// Fake-IP pool throughput: new and known names with the memory store and with the cache-file
// store (every new address is two or three committed writes), and cache-file writes from
// several threads, which share batched transactions.
//
//   bash scripts/bench.sh fakeip

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "component/fakeip/pool.h"

namespace lunvo::component::fakeip {
namespace {

class benchDir {
public:
  benchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lunvo-fakeip-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~benchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file() const { return path_ + "/cache.db"; }

private:
  std::string path_;
};

std::shared_ptr<Pool> makePool(bool persistent, const std::shared_ptr<cachefile::CacheFile>& file) {
  auto p = Pool::New(Options{.IPNet = *Prefix::Parse("10.0.0.0/8"), .Size = 1000, .Persistence = persistent, .CacheFile = file});
  return p ? *p : nullptr;
}

void BM_LookupNewName(benchmark::State& state) {
  const bool persistent = state.range(0) != 0;
  benchDir dir;
  auto file = persistent ? cachefile::CacheFile::Open(dir.file()) : nullptr;
  auto pool = makePool(persistent, file);
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup("host" + std::to_string(i++) + ".example"));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(persistent ? "cachefile" : "memory");
}
BENCHMARK(BM_LookupNewName)->Arg(0)->Arg(1)->UseRealTime();

void BM_LookupKnownName(benchmark::State& state) {
  const bool persistent = state.range(0) != 0;
  benchDir dir;
  auto file = persistent ? cachefile::CacheFile::Open(dir.file()) : nullptr;
  auto pool = makePool(persistent, file);
  constexpr int kNames = 256;
  for (int i = 0; i < kNames; ++i) pool->Lookup("host" + std::to_string(i) + ".example");
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup("host" + std::to_string(i++ % kNames) + ".example"));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(persistent ? "cachefile" : "memory");
}
BENCHMARK(BM_LookupKnownName)->Arg(0)->Arg(1)->UseRealTime();

// Writers on several threads: their writes are merged into shared transactions.
std::shared_ptr<cachefile::CacheFile> g_file;
benchDir* g_dir = nullptr;
std::atomic<uint32_t> g_next{0};

void BM_ConcurrentCacheFileWrites(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_dir = new benchDir();
    g_file = cachefile::CacheFile::Open(g_dir->file());
  }
  // Thread 0's set-up finishes before any thread starts timing (the benchmark's barrier);
  // reading g_file after that is safe.
  for (auto _ : state) {
    auto store = g_file->FakeIpStore4();
    const uint32_t n = g_next.fetch_add(1);
    store.PutByIP(IpAddr::V4(0x0a000000u + n), "host" + std::to_string(n));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_file.reset();
    delete g_dir;
    g_dir = nullptr;
  }
}
BENCHMARK(BM_ConcurrentCacheFileWrites)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace lunvo::component::fakeip

BENCHMARK_MAIN();
