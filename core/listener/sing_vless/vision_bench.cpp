// Client cost of Vision against plain VLESS, both over TLS to our own VLESS server: a download
// of LUNVO_BENCH_BYTES (default 1 GiB) from nginx over an inner TLS 1.3 session, once through a
// Vision node and once through a plain node, alternately over LUNVO_BENCH_ROUNDS rounds
// (default 3; which goes first swaps every round). The server runs in a child process (this
// program with --serve), so this process's CPU is the client's: the adapter, the outer TLS
// where it stays, and the inner session's own decryption, which both roads pay. Rows: client
// CPU seconds per GiB and MiB/s per download; ratio/ compares the best round of each (least
// CPU, most throughput), with the load average.
//   scripts/bench.sh vision [bytes]

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "adapter/outbound/vless/vless.h"
#include "common/structure/structure.h"
#include "component/http/tls_conn.h"
#include "component/tls/tls_testing.h"
#include "listener/sing_vless/vless.h"
#include "listener/testing/listener_testing.h"
#include "testing/peers.h"
#include "transport/vless/vision/conn.h"
#include "tunnel/tunnel.h"

using namespace lunvo;

namespace {

constexpr std::string_view kPlain = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kVision = "1d6e7a3c-0f3e-4b0a-9c55-3d7a0e1f2b4c";

uint64_t totalBytes() {
  if (const char* e = std::getenv("LUNVO_BENCH_BYTES")) return std::stoull(e);
  return 1ull << 30;
}

double selfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The server process: our VLESS server over TLS on port with a plain and a Vision user, until
// its input closes.
int serve(const std::string& port) {
  listener::testing::ScopedDirect direct;
  auto leaf = component::tls::tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  listener::sing_vless::VlessServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:" + port;
  s.Users = {{"plain", std::string(kPlain), ""}, {"vision", std::string(kVision), "xtls-rprx-vision"}};
  s.Certificate = leaf.cert_pem;
  s.PrivateKey = leaf.key_pem;
  auto l = listener::sing_vless::Listener::New(s, *tunnel::DefaultTunnel());
  if (!l) {
    std::fprintf(stderr, "server: %s\n", l.error().message().c_str());
    return 1;
  }
  std::string line;
  std::getline(std::cin, line);  // until the parent closes our input
  return 0;
}

struct World {
  std::unique_ptr<testing::Nginx> nginx;
  uint16_t tlsPort = 0;
  uint16_t serverPort = 0;
  FILE* server = nullptr;
  std::unique_ptr<component::tls::tlstest::TempDir> dir;
};

World& world() {
  static World* w = [] {
    auto* w = new World();
    w->dir = std::make_unique<component::tls::tlstest::TempDir>();
    auto leaf = component::tls::tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {}});
    const std::string cert = w->dir->Write("leaf.pem", leaf.cert_pem), key = w->dir->Write("leaf.key", leaf.key_pem);
    w->tlsPort = testing::FreePort(false);
    w->nginx = std::make_unique<testing::Nginx>(testing::Nginx::StartWith(fmt::format("    listen 127.0.0.1:{} ssl;\n    ssl_certificate {};\n"
                                                     "    ssl_certificate_key {};\n    ssl_protocols TLSv1.3;\n",
                                                     w->tlsPort, cert, key)));
    // A sparse file: its pages are zeros the kernel hands out without a disk.
    const std::string big = w->nginx->prefix + "/www/big.bin";
    std::ofstream(big).close();
    std::filesystem::resize_file(big, totalBytes());
    const std::string warm = w->nginx->prefix + "/www/warm.bin";
    std::ofstream(warm).close();
    std::filesystem::resize_file(warm, 8 << 20);
    // The server's input stays open while this process lives; it leaves when we do.
    w->serverPort = testing::FreePort(false);
    w->server = ::popen(fmt::format("exec /proc/{}/exe --serve {}", ::getpid(), w->serverPort).c_str(), "w");
    if (w->server && !testing::WaitTcp(w->serverPort, 10000)) w->server = nullptr;
    return w;
  }();
  return *w;
}

struct Round {
  double cpu = 0, mibps = 0;
};
std::map<std::string, std::vector<Round>> results;

Result<std::shared_ptr<adapter::outbound::Vless>> node(bool vision) {
  common::structure::Decoder decoder(common::structure::DecoderOption{.Tag = "proxy", .WeakTyping = true});
  adapter::outbound::VlessOption o;
  const std::string yaml = fmt::format(
      "{{name: v, server: 127.0.0.1, port: {}, uuid: {}, tls: true, servername: localhost, skip-cert-verify: true{}}}",
      world().serverPort, vision ? kVision : kPlain, vision ? ", flow: xtls-rprx-vision" : "");
  if (auto r = decoder.Decode(YAML::Load(yaml), &o); !r) return Fail(r.error());
  return adapter::outbound::NewVless(o);
}

Task<Result<uint64_t>> download(std::shared_ptr<adapter::outbound::Vless> a, uint16_t port, std::string path) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = port;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  component::tls::Config cfg;
  cfg.ServerName = "localhost";
  cfg.InsecureSkipVerify = true;
  cfg.MinVersion = component::tls::VersionTLS13;
  auto t = co_await component::http::ClientHandshake(NetConnPtr(std::move(*c)), cfg);
  if (!t) co_return Fail(t.error());
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
  if (auto w = co_await (*t)->Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
  std::vector<std::byte> buf(256 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto n = co_await (*t)->Read(buf);
    if (!n) break;
    got += *n;
  }
  (void)(*t)->Close();
  co_return got;
}

void run(benchmark::State& state, bool vision) {
  World& w = world();
  if (w.nginx->port == 0 || !w.server || !testing::WaitTcp(w.tlsPort, 5000)) {
    state.SkipWithError("nginx or the server did not start");
    return;
  }
  auto a = node(vision);
  if (!a) {
    state.SkipWithError(a.error().message().c_str());
    return;
  }
  // The first download of a road pays for the server's first connection and cold caches: one
  // small download, not counted, goes first.
  static std::map<bool, bool> warmed;
  if (!warmed[vision]) {
    warmed[vision] = true;
    (void)RunSync(DefaultRuntime().executor(), download(*a, w.tlsPort, "/warm.bin"));
  }
  for (auto _ : state) {
    const double cpu0 = selfCpu();
    const auto t0 = std::chrono::steady_clock::now();
    auto got = RunSync(DefaultRuntime().executor(), download(*a, w.tlsPort, "/big.bin"));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = selfCpu() - cpu0;
    if (!got || *got < totalBytes()) {
      state.SkipWithError(got ? "short download" : got.error().message().c_str());
      return;
    }
    state.SetIterationTime(secs);
    const double gib = double(*got) / double(1ull << 30);
    Round r{cpu / gib, double(*got) / (1 << 20) / secs};
    results[vision ? "vision" : "plain"].push_back(r);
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
  if (results["vision"].empty() || results["plain"].empty()) {
    state.SkipWithError("a road failed");
    return;
  }
  const Round v = best(results["vision"]), p = best(results["plain"]);
  state.counters["best_cpu_s_per_GiB_vision"] = v.cpu;
  state.counters["best_cpu_s_per_GiB_plain"] = p.cpu;
  state.counters["cpu_vision_over_plain"] = v.cpu / p.cpu;
  state.counters["best_MiB_per_s_vision"] = v.mibps;
  state.counters["best_MiB_per_s_plain"] = p.mibps;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["loadavg_1min"] = load[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--serve") return serve(argv[2]);
  const char* env = std::getenv("LUNVO_BENCH_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 3;
  auto add = [](const std::string& name, bool vision) {
    benchmark::RegisterBenchmark(name.c_str(), run, vision)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  for (int r = 0; r < rounds; ++r) {
    const std::string base = fmt::format("vless_tls/round:{}/", r + 1);
    add(base + (r % 2 ? "plain" : "vision"), r % 2 == 0);
    add(base + (r % 2 ? "vision" : "plain"), r % 2 != 0);
  }
  benchmark::RegisterBenchmark("ratio/vision_vs_plain", ratio)->Iterations(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
