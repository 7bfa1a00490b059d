// Hysteria2 against TUIC on loopback: a download of LUNVO_BENCH_BYTES (default 1 GiB) from nginx
// through our "hysteria2" outbound to our Hysteria2 server, with Brutal at a set rate (the
// client's "down" of LUNVO_BENCH_RATE_MBPS, default 1000 Mbps, which the server sends at) and with
// BBR (no rate: the server runs BBR), and the same download through our "tuic" outbound to our
// TUIC server with BBR on both ends. Then the two Hysteria2 roads again to servers whose
// datagrams the kernel drops at 2 % (nftables, in a network namespace of this run's own; root
// only). The roads take turns over LUNVO_BENCH_ROUNDS rounds (default 3; the order turns every
// round). The servers run in a child process (this program with --serve), so this process's CPU
// is the client's. Rows: client CPU seconds per GiB and MiB/s per download; ratio/ compares the
// best round of each road with TUIC, and Brutal with BBR on the lossy path, with the load average.
//   scripts/bench.sh hysteria2 [bytes]

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "adapter/outbound/hysteria2/hysteria2.h"
#include "adapter/outbound/tuic/tuic.h"
#include "common/structure/structure.h"
#include "component/tls/tls_testing.h"
#include "listener/hysteria2/hysteria2.h"
#include "listener/testing/listener_testing.h"
#include "listener/tuic/tuic.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

using namespace lunvo;

namespace {

constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kPassword = "bench";

// Ports of the servers, in this order: Hysteria2, Hysteria2 behind the lossy rule, TUIC.
struct Ports {
  uint16_t hy2 = 0, lossy = 0, tuic = 0;
};

uint64_t totalBytes() {
  if (const char* e = std::getenv("LUNVO_BENCH_BYTES")) return std::stoull(e);
  return 1ull << 30;
}
int rateMbps() {
  if (const char* e = std::getenv("LUNVO_BENCH_RATE_MBPS")) return std::max(1, std::atoi(e));
  return 1000;
}

double selfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool lossyPath = false;  // the namespace and its nftables rule are in place

// A network namespace of our own with loopback up and 2 % of the lossy server's datagrams
// dropped on their way out. The child server process inherits it.
bool enterLossyNamespace(uint16_t lossyPort) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  if (std::system("ip link set lo up") != 0) return false;
  const std::string rules = fmt::format(
      "nft add table inet hy2bench && "
      "nft add chain inet hy2bench out '{{ type filter hook output priority 0; }}' && "
      "nft add rule inet hy2bench out udp sport {} numgen random mod 100 '<' 2 counter drop",
      lossyPort);
  return std::system(rules.c_str()) == 0;
}

int serve(const Ports& p) {
  listener::testing::ScopedDirect direct;
  auto leaf = component::tls::tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  std::vector<std::shared_ptr<listener::hysteria2::Listener>> hy2s;
  for (uint16_t port : {p.hy2, p.lossy}) {
    listener::hysteria2::Hysteria2Server s;
    s.Enable = true;
    s.Listen = fmt::format("127.0.0.1:{}", port);
    s.Users = {{"bench", std::string(kPassword)}};
    s.Certificate = leaf.cert_pem;
    s.PrivateKey = leaf.key_pem;
    auto l = listener::hysteria2::Listener::New(s, *tunnel::DefaultTunnel());
    if (!l) {
      std::fprintf(stderr, "hysteria2 server: %s\n", l.error().message().c_str());
      return 1;
    }
    hy2s.push_back(*l);
  }
  listener::tuic::TuicServer t;
  t.Enable = true;
  t.Listen = fmt::format("127.0.0.1:{}", p.tuic);
  t.Users[std::string(kUser)] = std::string(kPassword);
  t.Certificate = leaf.cert_pem;
  t.PrivateKey = leaf.key_pem;
  t.CongestionController = "bbr";
  auto tl = listener::tuic::Listener::New(t, *tunnel::DefaultTunnel());
  if (!tl) {
    std::fprintf(stderr, "tuic server: %s\n", tl.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);  // until the parent closes our input
  return 0;
}

struct World {
  std::unique_ptr<testing::Nginx> nginx;
  std::chrono::steady_clock::time_point nginxStarted;
  Ports ports;
  FILE* server = nullptr;
  std::map<std::string, constant::ProxyAdapterPtr> roads;
  std::string error;
};

std::vector<std::string> roadNames() {
  std::vector<std::string> r = {"hy2_brutal", "hy2_bbr", "tuic_bbr"};
  if (lossyPath) {
    r.push_back("lossy_hy2_brutal");
    r.push_back("lossy_hy2_bbr");
  }
  return r;
}

Result<constant::ProxyAdapterPtr> road(const std::string& name, const Ports& p) {
  common::structure::Decoder decoder(common::structure::DecoderOption{.Tag = "proxy", .WeakTyping = true});
  if (name == "tuic_bbr") {
    adapter::outbound::TuicOption o;
    const std::string yaml = fmt::format(
        "{{name: t, server: 127.0.0.1, port: {}, uuid: {}, password: {}, sni: localhost, skip-cert-verify: true, "
        "congestion-controller: bbr}}",
        p.tuic, kUser, kPassword);
    if (auto r = decoder.Decode(YAML::Load(yaml), &o); !r) return Fail(r.error());
    auto a = adapter::outbound::NewTuic(o);
    if (!a) return Fail(a.error());
    return constant::ProxyAdapterPtr(*a);
  }
  const bool brutal = name.ends_with("brutal");
  const uint16_t port = name.starts_with("lossy") ? p.lossy : p.hy2;
  adapter::outbound::Hysteria2Option o;
  const std::string yaml = fmt::format(
      "{{name: h, server: 127.0.0.1, port: {}, password: {}, sni: localhost, skip-cert-verify: true{}}}", port,
      kPassword, brutal ? fmt::format(", up: {} Mbps, down: {} Mbps", rateMbps(), rateMbps()) : "");
  if (auto r = decoder.Decode(YAML::Load(yaml), &o); !r) return Fail(r.error());
  auto a = adapter::outbound::NewHysteria2(o);
  if (!a) return Fail(a.error());
  return constant::ProxyAdapterPtr(*a);
}

// nginx with the two sparse files: their pages are zeros the kernel hands out without a disk.
void startNginx(World& w) {
  w.nginx.reset();  // the port it held is free again
  w.nginx = std::make_unique<testing::Nginx>(testing::Nginx::Start());
  w.nginxStarted = std::chrono::steady_clock::now();
  for (auto [file, size] : {std::pair{"/www/big.bin", totalBytes()}, std::pair{"/www/warm.bin", uint64_t(8) << 20}}) {
    const std::string path = w.nginx->prefix + file;
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
  }
}

World& world() {
  static World* w = [] {
    auto* w = new World();
    startNginx(*w);
    // Three different ports (a port free now may be handed out twice, as nothing binds it yet).
    uint16_t lossy = 0;
    if (const char* lp = std::getenv("LUNVO_BENCH_LOSSY_PORT")) lossy = uint16_t(std::atoi(lp));
    while (w->ports.hy2 == 0 || w->ports.hy2 == lossy) w->ports.hy2 = testing::FreePort(true);
    if (lossy == 0) {
      while (lossy == 0 || lossy == w->ports.hy2) lossy = testing::FreePort(true);
    }
    w->ports.lossy = lossy;
    while (w->ports.tuic == 0 || w->ports.tuic == lossy || w->ports.tuic == w->ports.hy2) {
      w->ports.tuic = testing::FreePort(true);
    }
    w->server = ::popen(fmt::format("exec /proc/{}/exe --serve {} {} {}", ::getpid(), w->ports.hy2, w->ports.lossy,
                                    w->ports.tuic)
                            .c_str(),
                        "w");
    // UDP servers give no port to wait on: the first download of each road retries its dial.
    for (const auto& name : roadNames()) {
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
  // The test peer's nginx stops two minutes after its start, and five roads over three rounds
  // take longer: a fresh one before a download that could outlast it.
  if (std::chrono::steady_clock::now() - w.nginxStarted > std::chrono::seconds(60) || !testing::WaitTcp(w.nginx->port, 200)) {
    startNginx(w);
  }
  auto a = w.roads[name];
  static std::map<std::string, bool> warmed;
  if (!warmed[name]) {
    warmed[name] = true;
    // The first download pays for the handshake; the child may still be starting its servers.
    Result<uint64_t> r = Fail("not tried");
    for (int i = 0; i < 20 && !r; ++i) r = RunSync(DefaultRuntime().executor(), download(a, w.nginx->port, "/warm.bin"));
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

Round best(const std::vector<Round>& v) {
  Round b{1e18, 0};
  for (const auto& r : v) b = {std::min(b.cpu, r.cpu), std::max(b.mibps, r.mibps)};
  return b;
}

void ratio(benchmark::State& state) {
  for (auto _ : state) {
  }
  for (const auto& name : roadNames()) {
    if (results[name].empty()) {
      state.SkipWithError("a road failed");
      return;
    }
  }
  const Round t = best(results["tuic_bbr"]);
  state.counters["best_cpu_s_per_GiB_tuic_bbr"] = t.cpu;
  state.counters["best_MiB_per_s_tuic_bbr"] = t.mibps;
  for (const std::string name : {"hy2_brutal", "hy2_bbr"}) {
    const Round h = best(results[name]);
    state.counters["best_cpu_s_per_GiB_" + name] = h.cpu;
    state.counters["best_MiB_per_s_" + name] = h.mibps;
    state.counters["cpu_" + name + "_over_tuic"] = h.cpu / t.cpu;
    state.counters["MiB_per_s_" + name + "_over_tuic"] = h.mibps / t.mibps;
  }
  if (lossyPath) {
    const Round b = best(results["lossy_hy2_brutal"]), r = best(results["lossy_hy2_bbr"]);
    state.counters["lossy_best_MiB_per_s_brutal"] = b.mibps;
    state.counters["lossy_best_MiB_per_s_bbr"] = r.mibps;
    state.counters["lossy_MiB_per_s_brutal_over_bbr"] = b.mibps / r.mibps;
    // What the rule dropped, as its counter tells.
    if (FILE* f = ::popen("nft list chain inet hy2bench out", "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, f)) {
        if (const char* at = std::strstr(line, "packets ")) state.counters["lossy_dropped_datagrams"] = std::atof(at + 8);
      }
      ::pclose(f);
    }
  }
  state.counters["brutal_rate_Mbps"] = rateMbps();
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["loadavg_1min"] = load[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::string_view(argv[1]) == "--serve") {
    return serve(Ports{uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4]))});
  }
  // The lossy server's port is fixed before the namespace's rule names it.
  const uint16_t lossy = testing::FreePort(true);
  lossyPath = enterLossyNamespace(lossy);
  if (lossyPath) ::setenv("LUNVO_BENCH_LOSSY_PORT", std::to_string(lossy).c_str(), 1);
  const char* env = std::getenv("LUNVO_BENCH_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 3;
  const auto names = roadNames();
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[(i + size_t(r)) % names.size()];
      benchmark::RegisterBenchmark(fmt::format("hysteria2_vs_tuic/round:{}/{}", r + 1, name).c_str(), run, name)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("ratio/hysteria2_vs_tuic", ratio)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
