// Loading a 10,000-proxy provider file (read, hash, YAML, filters, factory decode, list swap)
// against yaml-cpp's load of the same text alone, and share-link conversion of a 10,000-line
// subscription body. Run with scripts/bench.sh providers; the last line prints the ratio.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "adapter/outbound/base.h"
#include "adapter/parser.h"
#include "adapter/provider/provider.h"
#include "common/convert/convert.h"
#include "constant/path.h"

namespace lunvo::adapter::provider {
namespace {

// Shared by the list file, the share-link body and the item counts; the checks against it make a
// benchmark fail if proxies go missing.
constexpr int kProxies = 10'000;

// A protocol record of the usual shape, decoded by the factory's decoder like a real kind.
struct BenchOption : outbound::BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Cipher;
  std::string Password;
  bool UDP = false;
};

}  // namespace
}  // namespace lunvo::adapter::provider

namespace lunvo::adapter::provider {
// Of the keys named here only "udp" may be absent, so the generated entries have to carry the
// others.
LUNVO_DESCRIBE(BenchOption, "proxy", LUNVO_EMBED(outbound::BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"), LUNVO_FIELD(Cipher, "cipher"),
               LUNVO_FIELD(Password, "password"), LUNVO_FIELD(UDP, "udp,omitempty"))

namespace {

// Adds nothing to the base, so the factory step costs decoding and plain construction, with no
// protocol setup in the measured time.
class BenchAdapter final : public outbound::Base {
public:
  using outbound::Base::Base;
};

// The library may call a benchmark function several times, so the registration is guarded to
// happen once per process.
void registerBenchKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterProxyKind("ss", MakeProxyKind<BenchOption>([](const BenchOption& o) -> Result<outbound::ProxyAdapterPtr> {
                        outbound::BaseOption bo;
                        bo.Name = o.Name;
                        bo.Addr = o.Server + ":" + std::to_string(o.Port);
                        bo.Type = constant::AdapterType::Shadowsocks;
                        bo.UDP = o.UDP;
                        return std::make_shared<BenchAdapter>(bo);
                      }));
  });
}

// Makes a temporary home directory holding the generated list. Entry 0 is "node-0" at
// s0.example.com, port 10000; the last has port 19999, still a valid port.
struct Fixture {
  std::string dir;
  std::string file;
  std::string text;
  Fixture() {
    char tmpl[] = "/tmp/lunvo-provider-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The provider resolves its relative "list.yaml" against the home directory, so this must be
    // set before a provider is built.
    constant::Path().SetHomeDir(dir);
    text = "proxies:\n";
    for (int i = 0; i < kProxies; ++i) {
      text += "  - name: \"node-" + std::to_string(i) + "\"\n    type: ss\n    server: s" + std::to_string(i) +
              ".example.com\n    port: " + std::to_string(10000 + i) +
              "\n    cipher: aes-128-gcm\n    password: \"pw-" + std::to_string(i) + "\"\n    udp: true\n";
    }
    file = dir + "/list.yaml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a benchmark reads it.
    std::ofstream(file) << text;
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

// Built on first use and shared by both file benchmarks, so they read the same bytes; the
// directory is removed at process exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The baseline reads the file anew in each iteration, as the provider load has to, so the ratio
// does not charge disk reading to the provider alone.
void BM_YamlCppLoadOnly(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    std::ifstream in(f.file, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto node = YAML::Load(s);
    benchmark::DoNotOptimize(node);
  }
  state.SetItemsProcessed(state.iterations() * kProxies);
}
BENCHMARK(BM_YamlCppLoadOnly)->Unit(benchmark::kMillisecond);

void BM_FileProviderLoad(benchmark::State& state) {
  registerBenchKind();
  // Called for its side effects, the file and the home directory; the reference itself is not
  // needed.
  const auto& f = fixture();
  for (auto _ : state) {
    auto p = ParseProxyProvider("bench", YAML::Load("type: file\npath: list.yaml\n"), nullptr);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      break;
    }
    auto r = RunSync(DefaultRuntime().executor(), (*p)->Initial());
    // A load that dropped proxies would be timed for less work, so it fails the run. SkipWithError
    // does not leave the loop by itself, hence the break.
    if (!r || (*p)->Count() != kProxies) {
      state.SkipWithError("provider did not load every proxy");
      break;
    }
    // Close is reached through the concrete type. It runs inside the timed loop, and the
    // destructor's own call then does nothing.
    dynamic_cast<ProxySetProvider*>(p->get())->Close();
  }
  (void)f;
  state.SetItemsProcessed(state.iterations() * kProxies);
}
BENCHMARK(BM_FileProviderLoad)->Unit(benchmark::kMillisecond);

void BM_ShareLinkConversion(benchmark::State& state) {
  // The body is built before the timed loop. The four link kinds take turns, 2,500 lines each, and
  // the running number keeps the names distinct.
  std::string body;
  for (int i = 0; i < kProxies; ++i) {
    switch (i % 4) {
      case 0:
        body += "trojan://pw" + std::to_string(i) + "@t.example:443?sni=s&type=ws&path=%2Fws#T" + std::to_string(i) + "\n";
        break;
      case 1:
        body += "vless://uuid-" + std::to_string(i) + "@v.example:443?security=reality&pbk=k&sid=1&type=grpc&serviceName=g#V" +
                std::to_string(i) + "\n";
        break;
      case 2:
        body += "ss://YWVzLTEyOC1nY206cHc@s.example:8388#S" + std::to_string(i) + "\n";
        break;
      default:
        body += "hysteria2://pw@h.example:443?sni=h&insecure=1#H" + std::to_string(i) + "\n";
    }
  }
  for (auto _ : state) {
    auto r = common::convert::ConvertsV2Ray(body);
    if (!r || r->size() != size_t(kProxies)) {
      state.SkipWithError("conversion lost lines");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kProxies);
}
BENCHMARK(BM_ShareLinkConversion)->Unit(benchmark::kMillisecond);

// Prints the usual table and, at the end, the provider load's time over yaml-cpp's alone.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string name = r.benchmark_name();
      // Matched by prefix because the reported name can carry suffixes. A later match overwrites
      // an earlier one. Both benchmarks report in milliseconds, so the quotient has no unit.
      if (name.find("BM_YamlCppLoadOnly") == 0) yaml = r.GetAdjustedRealTime();
      if (name.find("BM_FileProviderLoad") == 0) provider = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double yaml = 0, provider = 0;
};

}  // namespace
}  // namespace lunvo::adapter::provider

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lunvo::adapter::provider::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark left out by a filter keeps its 0, and then no ratio is printed. With 150 ms for
  // the provider and 100 ms for the baseline the line shows 1.50x.
  if (reporter.yaml > 0 && reporter.provider > 0) {
    std::printf("provider file load / yaml-cpp load alone = %.2fx (goal <= 2x)\n", reporter.provider / reporter.yaml);
  }
  benchmark::Shutdown();
  return 0;
}
