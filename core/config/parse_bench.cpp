// Parsing a large generated profile against yaml-cpp's load of the same text alone: 10,000
// proxies, 1,000 groups of 10 members each and 20 inline providers. Goal: the parse takes at
// most twice the time of the load.
//
//   bash scripts/bench-config.sh

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "adapter/outbound/protocols/protocols.h"
#include "config/parse.h"

namespace {

const std::string& Profile() {
  static const std::string text = [] {
    std::string s = "proxies:\n";
    constexpr int kProxies = 10000, kGroups = 1000, kProviders = 20;
    for (int i = 0; i < kProxies; ++i) {
      s += fmt::format("  - {{name: p{}, type: socks5, server: 127.0.0.1, port: {}}}\n", i, 1024 + i % 60000);
    }
    s += "proxy-providers:\n";
    for (int i = 0; i < kProviders; ++i) {
      s += fmt::format("  pv{}:\n    type: inline\n    payload:\n      - {{name: pv{}-a, type: socks5, server: 127.0.0.1, port: 1}}\n", i, i);
    }
    s += "proxy-groups:\n";
    for (int g = 0; g < kGroups; ++g) {
      s += fmt::format("  - {{name: g{}, type: select, proxies: [", g);
      for (int m = 0; m < 10; ++m) s += fmt::format("{}p{}", m ? ", " : "", (g * 10 + m) % kProxies);
      // Every tenth group also nests the next one, so the dependency sort has work to do.
      if (g % 10 == 0 && g + 1 < kGroups) s += fmt::format(", g{}", g + 1);
      s += fmt::format("], use: [pv{}]}}\n", g % kProviders);
    }
    return s;
  }();
  return text;
}

void BM_YamlLoad(benchmark::State& state) {
  const std::string& text = Profile();
  for (auto _ : state) {
    YAML::Node n = YAML::Load(text);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_YamlLoad)->Unit(benchmark::kMillisecond);

void BM_ParseProfile(benchmark::State& state) {
  lunvo::adapter::outbound::RegisterProtocols();
  const std::string& text = Profile();
  for (auto _ : state) {
    auto cfg = lunvo::config::Parse(text);
    if (!cfg) {
      state.SkipWithError(cfg.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_ParseProfile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
