// Parsing a large generated profile against yaml-cpp's load of the same text alone: 10,000
// proxies, 1,000 groups of 10 members each, 20 inline proxy providers, 10 inline rule
// providers and 100,000 rules of the common kinds. Goal: the parse takes at most twice the
// time of the load.
//
//   bash scripts/bench.sh config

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
    constexpr int kRuleSets = 10, kRules = 100000;
    s += "rule-providers:\n";
    for (int i = 0; i < kRuleSets; ++i) {
      s += fmt::format("  rs{}: {{type: inline, behavior: domain, payload: [set{}.example, '+.set{}.example']}}\n", i, i, i);
    }
    s += "rules:\n";
    for (int r = 0; r + 1 < kRules; ++r) {
      const std::string target = r % 3 ? fmt::format("g{}", r % kGroups) : (r % 2 ? "DIRECT" : "REJECT");
      switch (r % 6) {
        case 0: s += fmt::format("  - DOMAIN-SUFFIX,site{}.example,{}\n", r, target); break;
        case 1: s += fmt::format("  - DOMAIN,host{}.example,{}\n", r, target); break;
        case 2: s += fmt::format("  - IP-CIDR,10.{}.{}.0/24,{},no-resolve\n", (r >> 8) & 255, r & 255, target); break;
        case 3: s += fmt::format("  - DOMAIN-KEYWORD,kw{},{}\n", r, target); break;
        case 4: s += fmt::format("  - DST-PORT,{},{}\n", 1 + r % 65000, target); break;
        default: s += fmt::format("  - RULE-SET,rs{},{}\n", r % kRuleSets, target); break;
      }
    }
    s += "  - MATCH,DIRECT\n";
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
