// The cost of TUIC's QUIC in user space against kernel TCP: a download of LUNVO_BENCH_BYTES
// (default 1 GiB) from nginx through our "tuic" outbound to our TUIC server, with the CUBIC
// controller and with BBR (set on both ends: the server's decides the download), and the same
// download through our VLESS outbound over TLS to our VLESS server. The three roads take turns
// over LUNVO_BENCH_ROUNDS rounds (default 3; the order turns every round). The servers run in a
// child process (this program with --serve), so this process's CPU is the client's. Rows: client
// CPU seconds per GiB and MiB/s per download; ratio/ compares the best round of each road (least
// CPU, most throughput) with VLESS over TLS, with the load average.
//   scripts/bench.sh tuic [bytes]

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "adapter/outbound/tuic/tuic.h"
#include "adapter/outbound/vless/vless.h"
#include "common/structure/structure.h"
#include "component/tls/tls_testing.h"
#include "listener/sing_vless/vless.h"
#include "listener/testing/listener_testing.h"
#include "listener/tuic/tuic.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

using namespace lunvo;

namespace {

constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kPassword = "bench";

// The roads, in the order of the first round.
const std::vector<std::string> kRoads = {"tuic_cubic", "tuic_bbr", "vless_tls"};

uint64_t totalBytes() {
  if (const char* e = std::getenv("LUNVO_BENCH_BYTES")) return std::stoull(e);
  return 1ull << 30;
}

double selfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Ports {
  uint16_t cubic = 0, bbr = 0, vless = 0;
};

// The server process: a TUIC server per controller and the VLESS server over TLS, until its
// input closes.
int serve(const Ports& p) {
  listener::testing::ScopedDirect direct;
  auto leaf = component::tls::tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  std::vector<std::shared_ptr<listener::tuic::Listener>> tuics;
  for (auto [port, cc] : {std::pair{p.cubic, "cubic"}, std::pair{p.bbr, "bbr"}}) {
    listener::tuic::TuicServer s;
    s.Enable = true;
    s.Listen = fmt::format("127.0.0.1:{}", port);
    s.Users[std::string(kUser)] = std::string(kPassword);
    s.Certificate = leaf.cert_pem;
    s.PrivateKey = leaf.key_pem;
    s.CongestionController = cc;
    auto l = listener::tuic::Listener::New(s, *tunnel::DefaultTunnel());
    if (!l) {
      std::fprintf(stderr, "tuic server: %s\n", l.error().message().c_str());
      return 1;
    }
    tuics.push_back(*l);
  }
  listener::sing_vless::VlessServer v;
  v.Enable = true;
  v.Listen = fmt::format("127.0.0.1:{}", p.vless);
  v.Users = {{"plain", std::string(kUser), ""}};
  v.Certificate = leaf.cert_pem;
  v.PrivateKey = leaf.key_pem;
  auto vl = listener::sing_vless::Listener::New(v, *tunnel::DefaultTunnel());
  if (!vl) {
    std::fprintf(stderr, "vless server: %s\n", vl.error().message().c_str());
    return 1;
  }
  std::string line;
  std::getline(std::cin, line);  // until the parent closes our input
  return 0;
}

struct World {
  std::unique_ptr<testing::Nginx> nginx;
  Ports ports;
  FILE* server = nullptr;
  std::map<std::string, constant::ProxyAdapterPtr> roads;
  std::string error;
};

Result<constant::ProxyAdapterPtr> road(const std::string& name, const Ports& p) {
  common::structure::Decoder decoder(common::structure::DecoderOption{.Tag = "proxy", .WeakTyping = true});
  if (name == "vless_tls") {
    adapter::outbound::VlessOption o;
    const std::string yaml = fmt::format(
        "{{name: v, server: 127.0.0.1, port: {}, uuid: {}, tls: true, servername: localhost, skip-cert-verify: true}}",
        p.vless, kUser);
    if (auto r = decoder.Decode(YAML::Load(yaml), &o); !r) return Fail(r.error());
    auto a = adapter::outbound::NewVless(o);
    if (!a) return Fail(a.error());
    return constant::ProxyAdapterPtr(*a);
  }
  const bool bbr = name == "tuic_bbr";
  adapter::outbound::TuicOption o;
  const std::string yaml = fmt::format(
      "{{name: t, server: 127.0.0.1, port: {}, uuid: {}, password: {}, sni: localhost, skip-cert-verify: true, "
      "congestion-controller: {}}}",
      bbr ? p.bbr : p.cubic, kUser, kPassword, bbr ? "bbr" : "cubic");
  if (auto r = decoder.Decode(YAML::Load(yaml), &o); !r) return Fail(r.error());
  auto a = adapter::outbound::NewTuic(o);
  if (!a) return Fail(a.error());
  return constant::ProxyAdapterPtr(*a);
}

World& world() {
  static World* w = [] {
    auto* w = new World();
    w->nginx = std::make_unique<testing::Nginx>(testing::Nginx::Start());
    // Sparse files: their pages are zeros the kernel hands out without a disk.
    for (auto [file, size] : {std::pair{"/www/big.bin", totalBytes()}, std::pair{"/www/warm.bin", uint64_t(8) << 20}}) {
      const std::string path = w->nginx->prefix + file;
      std::ofstream(path).close();
      std::filesystem::resize_file(path, size);
    }
    w->ports = {testing::FreePort(true), testing::FreePort(true), testing::FreePort(false)};
    // The server's input stays open while this process lives; it leaves when we do.
    w->server = ::popen(fmt::format("exec /proc/{}/exe --serve {} {} {}", ::getpid(), w->ports.cubic, w->ports.bbr,
                                    w->ports.vless)
                            .c_str(),
                        "w");
    if (w->server && !testing::WaitTcp(w->ports.vless, 10000)) w->server = nullptr;
    for (const auto& name : kRoads) {
      auto a = road(name, w->ports);
      if (!a) {
        w->error = name + ": " + a.error().message();
        break;
      }
      w->roads[name] = *a;
    }
    return w;
  }();
  return *w;
}

struct Round {
  double cpu = 0, mibps = 0;
};
std::map<std::string, std::vector<Round>> results;

Task<Result<uint64_t>> download(constant::ProxyAdapterPtr a, uint16_t port, std::string path) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = port;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
  std::vector<std::byte> buf(256 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  (void)(*c)->Close();
  co_return got;
}

void run(benchmark::State& state, std::string name) {
  World& w = world();
  if (w.nginx->port == 0 || !w.server) {
    state.SkipWithError("nginx or the servers did not start");
    return;
  }
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  auto a = w.roads[name];
  // The first download of a road pays for its handshake and cold caches: one small download,
  // not counted, goes first.
  static std::map<std::string, bool> warmed;
  if (!warmed[name]) {
    warmed[name] = true;
    auto r = RunSync(DefaultRuntime().executor(), download(a, w.nginx->port, "/warm.bin"));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    const double cpu0 = selfCpu();
    const auto t0 = std::chrono::steady_clock::now();
    auto got = RunSync(DefaultRuntime().executor(), download(a, w.nginx->port, "/big.bin"));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = selfCpu() - cpu0;
    if (!got || *got < totalBytes()) {
      state.SkipWithError(got ? "short download" : got.error().message().c_str());
      return;
    }
    state.SetIterationTime(secs);
    const double gib = double(*got) / double(1ull << 30);
    Round r{cpu / gib, double(*got) / (1 << 20) / secs};
    results[name].push_back(r);
    state.counters["client_cpu_s_per_GiB"] = r.cpu;
    state.counters["MiB_per_s"] = r.mibps;
  }
}

void ratio(benchmark::State& state) {
  for (auto _ : state) {
  }
  auto best = [](const std::vector<Round>& v) {
    Round b{1e18, 0};
    for (const auto& r : v) b = {std::min(b.cpu, r.cpu), std::max(b.mibps, r.mibps)};
    return b;
  };
  for (const auto& name : kRoads) {
    if (results[name].empty()) {
      state.SkipWithError("a road failed");
      return;
    }
  }
  const Round v = best(results["vless_tls"]);
  state.counters["best_cpu_s_per_GiB_vless_tls"] = v.cpu;
  state.counters["best_MiB_per_s_vless_tls"] = v.mibps;
  for (const std::string name : {"tuic_cubic", "tuic_bbr"}) {
    const Round t = best(results[name]);
    state.counters["best_cpu_s_per_GiB_" + name] = t.cpu;
    state.counters["best_MiB_per_s_" + name] = t.mibps;
    state.counters["cpu_" + name + "_over_vless"] = t.cpu / v.cpu;
    state.counters["MiB_per_s_" + name + "_over_vless"] = t.mibps / v.mibps;
  }
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["loadavg_1min"] = load[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::string_view(argv[1]) == "--serve") {
    return serve(Ports{uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4]))});
  }
  const char* env = std::getenv("LUNVO_BENCH_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 3;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < kRoads.size(); ++i) {
      const std::string& name = kRoads[(i + size_t(r)) % kRoads.size()];
      benchmark::RegisterBenchmark(fmt::format("tuic_vs_vless/round:{}/{}", r + 1, name).c_str(), run, name)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("ratio/tuic_vs_vless_tls", ratio)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
