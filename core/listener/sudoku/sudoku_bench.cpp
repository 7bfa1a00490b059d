// Sudoku throughput and client CPU (scripts/bench.sh sudoku): 1 GiB (LUNVO_BENCH_BYTES sets
// another size) from nginx on loopback through our Sudoku client to our Sudoku server, plain and
// inside the HTTP mask, against the same through our Shadowsocks client (aes-256-gcm) to our Shadowsocks server. The servers run
// in a child process, so this process's CPU is the client's alone. Every side runs
// LUNVO_BENCH_ROUNDS rounds (default 3), the order turning every round; each side's best round
// counts (least CPU, most throughput), and the ratios compare Sudoku with Shadowsocks.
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

#include "adapter/outbound/shadowsocks/shadowsocks.h"
#include "adapter/outbound/sudoku/sudoku.h"
#include "listener/sing_shadowsocks/sing_shadowsocks.h"
#include "listener/sudoku/sudoku.h"
#include "listener/testing/listener_testing.h"
#include "log/log.h"
#include "testing/bench_adapter.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo {
namespace {

// LUNVO_BENCH_BYTES overrides the size of the download (1 GiB), e.g. for a profile run.
uint64_t kSize = uint64_t(1) << 30;
constexpr const char* kKey = "bench-sudoku-key";
constexpr const char* kSsPassword = "bench-ss-password";

double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 + double(u.ru_stime.tv_sec) +
         double(u.ru_stime.tv_usec) / 1e6;
}

struct Ports {
  uint16_t plain = 0, mask = 0, ss = 0;
};

// The child: the three servers, until the parent closes the pipe.
[[noreturn]] void serve(const Ports& p, int readyFd, int holdFd) {
  listener::testing::ScopedDirect direct;
  log::SetLevel(log::LogLevel::Warning);
  auto sudoku = [](uint16_t port, bool mask) {
    listener::sudoku::SudokuServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:" + std::to_string(port);
    s.Key = kKey;
    s.DisableHTTPMask = !mask;
    if (mask) s.HTTPMaskMode = "stream";
    return listener::sudoku::Listener::New(s, *tunnel::DefaultTunnel());
  };
  auto plain = sudoku(p.plain, false);
  auto mask = sudoku(p.mask, true);
  listener::config::ShadowsocksServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:" + std::to_string(p.ss);
  r.Cipher = "aes-256-gcm";
  r.Password = kSsPassword;
  auto ss = listener::sing_shadowsocks::New(r, *tunnel::DefaultTunnel(), {});
  if (!plain || !mask || !ss) {
    std::fprintf(stderr, "servers: %s %s %s\n", plain ? "" : plain.error().message().c_str(),
                 mask ? "" : mask.error().message().c_str(), ss ? "" : ss.error().message().c_str());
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

  Ports p{testing::FreePort(false), testing::FreePort(false), testing::FreePort(false)};
  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return 1;
  // Forked before this process starts its runtime: the child makes its own.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    serve(p, ready[1], hold[0]);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1) {
    std::fprintf(stderr, "servers did not start\n");
    return 1;
  }
  log::SetLevel(log::LogLevel::Warning);

  using SudokuO = adapter::outbound::SudokuOption;
  auto mkSudoku = [](const SudokuO& o) { return adapter::outbound::NewSudoku(o); };
  std::vector<std::pair<std::string, std::shared_ptr<constant::ProxyAdapter>>> sides = {
      {"sudoku_plain",
       testing::AdapterFromYaml<SudokuO>(fmt::format("{{name: a, server: 127.0.0.1, port: {}, key: {}, http-mask: false}}", p.plain, kKey),
                         mkSudoku)},
      {"sudoku_http_mask",
       testing::AdapterFromYaml<SudokuO>(
           fmt::format("{{name: b, server: 127.0.0.1, port: {}, key: {}, http-mask-mode: stream}}", p.mask, kKey), mkSudoku)},
      {"ss_aes_256_gcm",
       testing::AdapterFromYaml<adapter::outbound::ShadowSocksOption>(
           fmt::format("{{name: c, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: {}}}", p.ss, kSsPassword),
           [](const adapter::outbound::ShadowSocksOption& o) { return adapter::outbound::NewShadowSocks(o); })},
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
        std::printf("round %d %-17s failed after %llu bytes\n", r + 1, name.c_str(), (unsigned long long)got);
        continue;
      }
      const double gib = double(got) / double(1 << 30), cpuPerGiB = cpu / gib, mibps = double(got) / (1 << 20) / wall;
      std::printf("round %d %-17s client cpu %.3f s/GiB  %.0f MiB/s\n", r + 1, name.c_str(), cpuPerGiB, mibps);
      auto& b = best[name];
      b.cpu = std::min(b.cpu, cpuPerGiB);
      b.mibps = std::max(b.mibps, mibps);
    }
  }
  const auto ss = best.find("ss_aes_256_gcm");
  for (const char* s : {"sudoku_plain", "sudoku_http_mask"}) {
    auto it = best.find(s);
    if (it == best.end() || ss == best.end()) continue;
    std::printf("ratio %-17s cpu %.2fx  throughput %.2fx of Shadowsocks aes-256-gcm (best %.3f s/GiB, %.0f MiB/s)\n", s,
                it->second.cpu / ss->second.cpu, it->second.mibps / ss->second.mibps, it->second.cpu, it->second.mibps);
  }
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) std::printf("loadavg_1min %.2f\n", load[0]);
  ::close(hold[1]);
  int st = 0;
  ::waitpid(child, &st, 0);
  return 0;
}
