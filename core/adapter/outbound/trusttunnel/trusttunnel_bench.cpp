// TrustTunnel throughput and client CPU (scripts/bench.sh trusttunnel): 1 GiB (LUNVO_BENCH_BYTES
// sets another size) from nginx on loopback through our TrustTunnel outbound to our TrustTunnel
// server over HTTP/2 on TLS and over HTTP/3, against the same through our Trojan client to our
// Trojan server over TLS (each behind its inbound and the engine's dispatcher, routed DIRECT).
// The servers run in a child process, so this process's CPU is the client's alone. Every side runs LUNVO_BENCH_ROUNDS rounds (default 3), the order turning every
// round; each side's best round counts (least CPU, most throughput), and the ratios compare each
// TrustTunnel side with Trojan. A side whose server or outbound cannot be built in this tree
// (HTTP/3 without its HTTP/3 layer) is reported as skipped, with the reason.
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

#include "adapter/outbound/trojan/trojan.h"
#include "adapter/outbound/trusttunnel/trusttunnel.h"
#include "component/tls/tls_testing.h"
#include "listener/testing/listener_testing.h"
#include "listener/trojan/trojan.h"
#include "listener/trusttunnel/trusttunnel.h"
#include "log/log.h"
#include "testing/bench_adapter.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo {
namespace {

uint64_t kSize = uint64_t(1) << 30;
constexpr const char* kPassword = "bench-password";

double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 + double(u.ru_stime.tv_sec) +
         double(u.ru_stime.tv_usec) / 1e6;
}

struct Ports {
  uint16_t trusttunnel = 0, trojan = 0;
};

// The child: both servers, until the parent closes the pipe. The TrustTunnel inbound serves
// HTTP/2 on TCP and, when this tree has HTTP/3 for it, HTTP/3 on UDP of the same port. Writes 2
// when HTTP/3 runs, 1 when only HTTP/2 does (the reason on stderr).
[[noreturn]] void serve(const Ports& p, const component::tls::tlstest::Issued& leaf, int readyFd, int holdFd) {
  listener::testing::ScopedDirect direct;
  log::SetLevel(log::LogLevel::Warning);
  listener::trusttunnel::TrustTunnelServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:" + std::to_string(p.trusttunnel);
  s.Users = {{"u", kPassword}};
  s.Certificate = leaf.cert_pem;
  s.PrivateKey = leaf.key_pem;
  s.Network = {"tcp", "udp"};
  char ok = 2;
  auto tt = listener::trusttunnel::Listener::New(s, *tunnel::DefaultTunnel());
  if (!tt) {
    std::fprintf(stderr, "trusttunnel_h3 skipped: %s\n", tt.error().message().c_str());
    s.Network = {"tcp"};
    tt = listener::trusttunnel::Listener::New(s, *tunnel::DefaultTunnel());
    ok = 1;
  }
  listener::trojan::TrojanServer t;
  t.Enable = true;
  t.Listen = "127.0.0.1:" + std::to_string(p.trojan);
  t.Users = {listener::trojan::TrojanUser{"u", kPassword}};
  t.Certificate = leaf.cert_pem;
  t.PrivateKey = leaf.key_pem;
  auto trojan = listener::trojan::Listener::New(t, *tunnel::DefaultTunnel());
  if (!tt || !trojan) {
    std::fprintf(stderr, "servers: %s %s\n", tt ? "" : tt.error().message().c_str(),
                 trojan ? "" : trojan.error().message().c_str());
    _exit(1);
  }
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
  using adapter::outbound::TrustTunnelOption;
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
  Ports p{testing::FreePort(true), testing::FreePort(false)};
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

  const auto ttYaml = [&](bool quic) {
    return fmt::format("{{name: t, server: 127.0.0.1, port: {}, username: u, password: {}, sni: localhost, "
                       "skip-cert-verify: true, quic: {}}}",
                       p.trusttunnel, kPassword, quic);
  };
  const auto makeTT = [](const TrustTunnelOption& o) { return adapter::outbound::NewTrustTunnel(o); };
  std::vector<std::pair<std::string, std::shared_ptr<constant::ProxyAdapter>>> sides = {
      {"trusttunnel_h2", testing::AdapterFromYaml<TrustTunnelOption>(ttYaml(false), makeTT)},
      {"trojan_tls",
       testing::AdapterFromYaml<adapter::outbound::TrojanOption>(
           fmt::format("{{name: t, server: 127.0.0.1, port: {}, password: {}, sni: localhost, skip-cert-verify: true}}",
                       p.trojan, kPassword),
           [](const adapter::outbound::TrojanOption& o) { return adapter::outbound::NewTrojan(o); })},
  };
  if (ok == 2) {
    // Built by hand rather than through AdapterFromYaml, which ends the run on an error: an
    // outbound without HTTP/3 is a skipped side, not a failed benchmark.
    common::structure::Decoder decoder(common::structure::DecoderOption{
        .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
    TrustTunnelOption o;
    if (auto d = decoder.Decode(YAML::Load(ttYaml(true)), &o); !d) return 1;
    if (auto a = makeTT(o)) {
      sides.insert(sides.begin() + 1, {"trusttunnel_h3", std::shared_ptr<constant::ProxyAdapter>(std::move(*a))});
    } else {
      std::printf("trusttunnel_h3 skipped: %s\n", a.error().message().c_str());
    }
  } else {
    std::printf("trusttunnel_h3 skipped: the server has no HTTP/3 in this build\n");
  }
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
        std::printf("round %d %-14s failed after %llu bytes\n", r + 1, name.c_str(), (unsigned long long)got);
        continue;
      }
      const double gib = double(got) / double(1 << 30), cpuPerGiB = cpu / gib, mibps = double(got) / (1 << 20) / wall;
      std::printf("round %d %-14s client cpu %.3f s/GiB  %.0f MiB/s\n", r + 1, name.c_str(), cpuPerGiB, mibps);
      auto& b = best[name];
      b.cpu = std::min(b.cpu, cpuPerGiB);
      b.mibps = std::max(b.mibps, mibps);
    }
  }
  const auto tj = best.find("trojan_tls");
  for (const char* side : {"trusttunnel_h2", "trusttunnel_h3"}) {
    const auto it = best.find(side);
    if (it == best.end() || tj == best.end()) continue;
    std::printf("ratio %s cpu %.2fx  throughput %.2fx of Trojan over TLS (best %.3f s/GiB, %.0f MiB/s; Trojan %.3f s/GiB, "
                "%.0f MiB/s)\n",
                side, it->second.cpu / tj->second.cpu, it->second.mibps / tj->second.mibps, it->second.cpu,
                it->second.mibps, tj->second.cpu, tj->second.mibps);
  }
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) std::printf("loadavg_1min %.2f\n", load[0]);
  for (auto& [name, a] : sides) (void)a->Close();
  ::close(hold[1]);
  int st = 0;
  ::waitpid(child, &st, 0);
  return 0;
}
