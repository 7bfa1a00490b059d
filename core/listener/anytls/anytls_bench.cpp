// AnyTLS throughput and client CPU (scripts/bench.sh anytls): 1 GiB (LUNVO_BENCH_BYTES sets
// another size) from nginx on loopback through our AnyTLS client to our AnyTLS server, against the
// same through our Trojan client to our Trojan server, both over TLS. The servers run in a child
// process, so this process's CPU is the client's alone. Every side runs LUNVO_BENCH_ROUNDS rounds
// (default 3), the order turning every round; each side's best round counts (least CPU, most
// throughput), and the ratio compares AnyTLS with Trojan.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "adapter/outbound/anytls/anytls.h"
#include "adapter/outbound/trojan/trojan.h"
#include "component/tls/tls_testing.h"
#include "listener/anytls/anytls.h"
#include "listener/testing/listener_testing.h"
#include "listener/trojan/trojan.h"
#include "log/log.h"
#include "testing/bench_adapter.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo {
namespace {

// LUNVO_BENCH_BYTES overrides the size of the download (1 GiB), e.g. for a profile run.
uint64_t kSize = uint64_t(1) << 30;
constexpr const char* kPassword = "bench-password";

double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 + double(u.ru_stime.tv_sec) +
         double(u.ru_stime.tv_usec) / 1e6;
}

struct Ports {
  uint16_t anytls = 0, trojan = 0;
};

// The child: both servers, until the parent closes the pipe.
[[noreturn]] void serve(const Ports& p, const component::tls::tlstest::Issued& leaf, int readyFd, int holdFd) {
  listener::testing::ScopedDirect direct;
  log::SetLevel(log::LogLevel::Warning);
  listener::anytls::AnyTLSServer a;
  a.Enable = true;
  a.Listen = "127.0.0.1:" + std::to_string(p.anytls);
  a.Users = {{"u", kPassword}};
  a.Certificate = leaf.cert_pem;
  a.PrivateKey = leaf.key_pem;
  auto any = listener::anytls::Listener::New(a, *tunnel::DefaultTunnel());
  listener::trojan::TrojanServer t;
  t.Enable = true;
  t.Listen = "127.0.0.1:" + std::to_string(p.trojan);
  t.Users = {listener::trojan::TrojanUser{"u", kPassword}};
  t.Certificate = leaf.cert_pem;
  t.PrivateKey = leaf.key_pem;
  auto trojan = listener::trojan::Listener::New(t, *tunnel::DefaultTunnel());
  if (!any || !trojan) {
    std::fprintf(stderr, "servers: %s %s\n", any ? "" : any.error().message().c_str(),
                 trojan ? "" : trojan.error().message().c_str());
    _exit(1);
  }
  char ok = 1;
  (void)::write(readyFd, &ok, 1);
  char b;
  while (::read(holdFd, &b, 1) > 0) {
  }
  _exit(0);
}

struct Best {
  double cpu = 1e9, mibps = 0;
};

}  // namespace
}  // namespace lunvo

int main() {
  using namespace lunvo;
  const char* env = std::getenv("LUNVO_BENCH_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 3;
  if (const char* bytes = std::getenv("LUNVO_BENCH_BYTES"); bytes && std::strtoull(bytes, nullptr, 10) > 0) {
    kSize = std::strtoull(bytes, nullptr, 10);
  }
  auto web = testing::Nginx::StartWith("location / { root www; }");
  if (web.port == 0) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  std::filesystem::create_directories(web.prefix + "/www");
  std::ofstream(web.prefix + "/www/big.bin").close();
  std::filesystem::resize_file(web.prefix + "/www/big.bin", kSize);  // sparse: zeros, no disk

  const auto leaf = component::tls::tlstest::Issue(
      {.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  Ports p{testing::FreePort(false), testing::FreePort(false)};
  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return 1;
  // Forked before this process starts its runtime: the child makes its own.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    serve(p, leaf, ready[1], hold[0]);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  log::SetLevel(log::LogLevel::Warning);

  std::vector<std::pair<std::string, std::shared_ptr<constant::ProxyAdapter>>> sides = {
      {"anytls",
       testing::AdapterFromYaml<adapter::outbound::AnyTLSOption>(
           fmt::format("{{name: a, server: 127.0.0.1, port: {}, password: {}, sni: localhost, skip-cert-verify: true}}",
                       p.anytls, kPassword),
           [](const adapter::outbound::AnyTLSOption& o) { return adapter::outbound::NewAnyTLS(o); })},
      {"trojan_tls",
       testing::AdapterFromYaml<adapter::outbound::TrojanOption>(
           fmt::format("{{name: t, server: 127.0.0.1, port: {}, password: {}, sni: localhost, skip-cert-verify: true}}",
                       p.trojan, kPassword),
           [](const adapter::outbound::TrojanOption& o) { return adapter::outbound::NewTrojan(o); })},
  };
  std::map<std::string, Best> best;
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < sides.size(); ++i) {
      const auto& [name, a] = sides[(i + size_t(r)) % sides.size()];
      const double c0 = cpuSelf();
      const auto t0 = std::chrono::steady_clock::now();
      const uint64_t got = RunSync(DefaultRuntime().executor(), testing::FetchBody(a, web.port, "/big.bin", kSize));
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = cpuSelf() - c0;
      if (got < kSize) {
        std::printf("round %d %-11s failed after %llu bytes\n", r + 1, name.c_str(), (unsigned long long)got);
        continue;
      }
      const double gib = double(got) / double(1 << 30), cpuPerGiB = cpu / gib, mibps = double(got) / (1 << 20) / wall;
      std::printf("round %d %-11s client cpu %.3f s/GiB  %.0f MiB/s\n", r + 1, name.c_str(), cpuPerGiB, mibps);
      auto& b = best[name];
      b.cpu = std::min(b.cpu, cpuPerGiB);
      b.mibps = std::max(b.mibps, mibps);
    }
  }
  const auto any = best.find("anytls"), tj = best.find("trojan_tls");
  if (any != best.end() && tj != best.end()) {
    std::printf("ratio anytls cpu %.2fx  throughput %.2fx of Trojan over TLS (best %.3f s/GiB, %.0f MiB/s)\n",
                any->second.cpu / tj->second.cpu, any->second.mibps / tj->second.mibps, any->second.cpu,
                any->second.mibps);
  }
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) std::printf("loadavg_1min %.2f\n", load[0]);
  ::close(hold[1]);
  int st = 0;
  ::waitpid(child, &st, 0);
  return 0;
}
