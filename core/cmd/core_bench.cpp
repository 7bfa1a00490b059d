// LunvoCore benchmarks, every ratio from one run (scripts/bench.sh core):
//   1. curl downloads a large file from nginx through the mixed port of a LunvoCore process set
//      up over the command channel (HTTP CONNECT and SOCKS5) vs straight from nginx (goal >= 0.8
//      of direct); dante-server (SOCKS5) and tinyproxy (HTTP) measured the same way for the record;
//   2. "updateConfig" of a generated profile with 10,000 proxies and 100,000 rules (parse and
//      apply, timed at the application's end of the channel) vs yaml-cpp loading the same file
//      (goal <= 2x);
//   3. the CONNECT transfer again with a REST controller /connections stream (interval 1000) and
//      a /traffic stream attached, in rounds interleaved with plain ones (goal >= 0.95 of the
//      figure without them; the core's CPU seconds per GiB beside it), and GET /proxies through
//      the controller with the 10,000-proxy profile applied.
//   core_bench [transfer-MiB] [rounds]   (defaults 1024, 5; rounds alternate)

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "testing/core_channel.h"
#include "testing/peers.h"

namespace {

// The core may hold network capabilities (a run as root), and then opens no controller
// without a secret.
constexpr const char* kSecret = "bench";

using lunvo::bench::Channel;
using lunvo::bench::cpuSeconds;
using lunvo::bench::loadAverage;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// curl's download speed in bytes per second; 0 on failure.
double curlSpeed(const std::string& args) {
  const std::string cmd = fmt::format("curl -sS --fail --max-time 900 -o /dev/null -w '%{{speed_download}}' {}", args);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  const int status = ::pclose(p);
  if (status != 0) {
    std::fprintf(stderr, "curl failed: %s\n", cmd.c_str());
    return 0;
  }
  buf[n] = 0;
  return std::atof(buf);
}

std::string largeProfile() {
  std::string s = "proxies:\n";
  constexpr int kProxies = 10000, kRules = 100000;
  for (int i = 0; i < kProxies; ++i) {
    s += fmt::format("  - {{name: p{}, type: socks5, server: 127.0.0.1, port: {}}}\n", i, 1024 + i % 60000);
  }
  s += "proxy-groups:\n  - {name: G, type: select, proxies: [";
  for (int i = 0; i < 100; ++i) s += fmt::format("{}p{}", i ? ", " : "", i);
  s += "]}\nrules:\n";
  for (int i = 0; i < kRules; ++i) {
    switch (i % 4) {
      case 0: s += fmt::format("  - DOMAIN-SUFFIX,d{}.example,p{}\n", i, i % kProxies); break;
      case 1: s += fmt::format("  - DOMAIN,host{}.example.org,G\n", i); break;
      case 2: s += fmt::format("  - IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve\n", (i / 256) % 256, i % 256); break;
      default: s += fmt::format("  - DOMAIN-KEYWORD,kw{},p{}\n", i, (i * 7) % kProxies); break;
    }
  }
  s += "  - MATCH,DIRECT\n";
  return s;
}

// A /connections (interval 1000) and a /traffic WebSocket client, each writing its messages to
// a file; ready once both have received one.
class Streams {
public:
  Streams(const std::string& dir, const std::string& controllerAddr) : dir_(dir) {
    auto start = [&](const std::string& name, const std::string& path) {
      std::filesystem::remove(dir + "/" + name);
      return lunvo::testing::Process({"timeout", "1800", "/bin/sh", "-c",
                               fmt::format("exec /usr/bin/python3 {} stream ws://{}{} 1000000 600 > {}/{}", LUNVO_WS_CLIENT,
                                           controllerAddr, path, dir, name)});
    };
    conns_ = start("connections.out", fmt::format("/connections?interval=1000&token={}", kSecret));
    traffic_ = start("traffic.out", fmt::format("/traffic?token={}", kSecret));
  }
  bool WaitReady() const {
    const auto end = Clock::now() + std::chrono::seconds(15);
    auto has = [&](const char* name) {
      std::error_code ec;
      return std::filesystem::file_size(dir_ + "/" + name, ec) > 0 && !ec;
    };
    while (Clock::now() < end) {
      if (has("connections.out") && has("traffic.out")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

private:
  std::string dir_;
  lunvo::testing::Process conns_, traffic_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace lunvo;
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string coreBin = LUNVO_CORE_BIN;

  char tmpl[] = "/tmp/lunvo-core-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/home/profiles");

  auto nginx = testing::Nginx::StartWith("    location / { }\n");
  if (!nginx.port) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  {
    // A sparse file: nginx reads zeros without using the disk.
    std::ofstream(nginx.prefix + "/www/big.bin").close();
    std::filesystem::resize_file(nginx.prefix + "/www/big.bin", static_cast<uintmax_t>(mib) << 20);
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/big.bin", nginx.port);

  // 1. Transfer.
  std::ofstream(dir + "/home/profiles/direct.yaml")
      << "rules:\n  - MATCH,DIRECT\ndns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n  default-nameserver: [127.0.0.1:1]\n";
  Channel ch(coreBin);
  ch.Call("initTarvo", dir + "/home");
  const uint16_t mixed = testing::FreePort(false);
  const uint16_t controller = testing::FreePort(false);
  const std::string controllerAddr = fmt::format("127.0.0.1:{}", controller);
  Json params{{"profile-id", "direct"},
              {"config",
               {{"mixed-port", mixed}, {"mode", "rule"}, {"log-level", "warning"}, {"external-controller", controllerAddr}, {"secret", kSecret}}}};
  if (auto r = ch.Call("updateConfig", params.dump()); r != "") {
    std::fprintf(stderr, "updateConfig: %s\n", r.dump().c_str());
    return 1;
  }
  ch.Call("startListener");
  testing::WaitTcp(mixed);

  const uint16_t dantePort = testing::FreePort(false);
  std::ofstream(dir + "/danted.conf") << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << dantePort
                                      << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  testing::Process dante({"timeout", "1800", "danted", "-f", dir + "/danted.conf", "-p", dir + "/danted.pid"});
  const uint16_t tinyPort = testing::FreePort(false);
  std::ofstream(dir + "/tinyproxy.conf") << "Port " << tinyPort << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 10\n"
                                         << "Allow 127.0.0.1\nLogLevel Critical\nPidFile \"" << dir << "/tinyproxy.pid\"\n"
                                         << "ConnectPort " << nginx.port << "\n";
  testing::Process tiny({"timeout", "1800", "tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});

  // Rounds alternate direct, CONNECT and SOCKS5 (and the two peers), so a busy moment of the
  // machine weighs on all of them alike; the best of each counts.
  const bool haveDante = testing::WaitTcp(dantePort), haveTiny = testing::WaitTcp(tinyPort);
  double direct = 0, connect = 0, socks = 0, danteSpeed = 0, tinySpeed = 0;
  for (int i = 0; i < rounds; ++i) {
    direct = std::max(direct, curlSpeed(url));
    connect = std::max(connect, curlSpeed(fmt::format("--proxytunnel -x http://127.0.0.1:{} {}", mixed, url)));
    socks = std::max(socks, curlSpeed(fmt::format("--socks5 127.0.0.1:{} {}", mixed, url)));
    if (haveDante) danteSpeed = std::max(danteSpeed, curlSpeed(fmt::format("--socks5 127.0.0.1:{} {}", dantePort, url)));
    if (haveTiny) {
      tinySpeed = std::max(tinySpeed, curlSpeed(fmt::format("--proxytunnel -x http://127.0.0.1:{} {}", tinyPort, url)));
    }
  }
  std::printf("download of %ld MiB from nginx, best of %d:\n", mib, rounds);
  std::printf("  direct                  %.0f MiB/s\n", direct / 1048576);
  std::printf("  CONNECT via mixed port  %.0f MiB/s  ratio %.2f (goal >= 0.8)\n", connect / 1048576, connect / direct);
  std::printf("  SOCKS5 via mixed port   %.0f MiB/s  ratio %.2f (goal >= 0.8)\n", socks / 1048576, socks / direct);
  std::printf("  SOCKS5 via dante-server %.0f MiB/s  ratio %.2f (for the record)\n", danteSpeed / 1048576, danteSpeed / direct);
  std::printf("  CONNECT via tinyproxy   %.0f MiB/s  ratio %.2f (for the record)\n", tinySpeed / 1048576, tinySpeed / direct);
  {
    // The same transfer with two live streams of the controller attached, in rounds interleaved
    // with plain ones (best of at least 5 each), so that both sides meet the same machine load.
    // The core's CPU seconds per GiB are reported beside the speeds: they depend less on what
    // else the machine runs.
    testing::WaitTcp(controller);
    const int pairs = std::max(rounds, 5);
    const std::string connectArgs = fmt::format("--proxytunnel -x http://127.0.0.1:{} {}", mixed, url);
    const double gib = static_cast<double>(mib) / 1024;
    double plainBest = 0, streamedBest = 0, plainCpu = 1e9, streamedCpu = 1e9;
    double plainLast = 0, streamedLast = 0;
    std::vector<double> pairRatios;
    auto plainRound = [&] {
      const double cpu0 = cpuSeconds(ch.Pid());
      plainLast = curlSpeed(connectArgs);
      plainBest = std::max(plainBest, plainLast);
      plainCpu = std::min(plainCpu, (cpuSeconds(ch.Pid()) - cpu0) / gib);
    };
    auto attachedRound = [&] {
      Streams streams(dir, controllerAddr);
      if (!streams.WaitReady()) {
        std::fprintf(stderr, "the controller streams did not start\n");
        std::exit(1);
      }
      const double cpu0 = cpuSeconds(ch.Pid());
      streamedLast = curlSpeed(connectArgs);
      streamedBest = std::max(streamedBest, streamedLast);
      streamedCpu = std::min(streamedCpu, (cpuSeconds(ch.Pid()) - cpu0) / gib);
    };
    for (int i = 0; i < pairs; ++i) {
      // Either side goes first in turn.
      if (i % 2 == 0) {
        plainRound();
        attachedRound();
      } else {
        attachedRound();
        plainRound();
      }
      // The two transfers of a pair ran back to back, so their ratio is the least touched by
      // the machine's drift; the median of the pairs is the figure the goal is read from.
      if (plainLast > 0) pairRatios.push_back(streamedLast / plainLast);
    }
    std::sort(pairRatios.begin(), pairRatios.end());
    const double medianRatio = pairRatios.empty() ? 0
                               : pairRatios.size() % 2 ? pairRatios[pairRatios.size() / 2]
                                                       : (pairRatios[pairRatios.size() / 2 - 1] + pairRatios[pairRatios.size() / 2]) / 2;
    std::printf("CONNECT with /connections (interval 1000) and /traffic streams attached, %d interleaved rounds, "
                "best of each (load average %s):\n",
                pairs, loadAverage().c_str());
    std::printf("  plain     %.0f MiB/s  core CPU %.3f s/GiB\n", plainBest / 1048576, plainCpu);
    std::printf("  attached  %.0f MiB/s  core CPU %.3f s/GiB  ratio of bests %.2f speed, %.2f CPU\n",
                streamedBest / 1048576, streamedCpu, streamedBest / plainBest, plainCpu / streamedCpu);
    std::printf("  median of the %zu pairs' speed ratios (attached / plain): %.2f (goal >= 0.95)\n", pairRatios.size(),
                medianRatio);
  }
  ch.Call("stopListener");

  // 2. A large profile: updateConfig (parse and apply) vs yaml-cpp's load of the file.
  const std::string profile = largeProfile();
  const std::string file = dir + "/home/profiles/large.yaml";
  std::ofstream(file) << profile;
  double yamlBest = 1e9, updateBest = 1e9;
  Json large{{"profile-id", "large"},
             {"config", {{"mode", "rule"}, {"log-level", "warning"}, {"external-controller", controllerAddr}, {"secret", kSecret}}}};
  // Alternating, as the transfers are.
  for (int i = 0; i < rounds; ++i) {
    {
      auto t0 = Clock::now();
      YAML::Node n = YAML::LoadFile(file);
      auto t1 = Clock::now();
      if (!n["rules"]) return 1;
      yamlBest = std::min(yamlBest, std::chrono::duration<double>(t1 - t0).count());
    }
    auto t0 = Clock::now();
    Json r = ch.Call("updateConfig", large.dump());
    auto t1 = Clock::now();
    if (r != "") {
      std::fprintf(stderr, "updateConfig: %s\n", r.dump().c_str());
      return 1;
    }
    updateBest = std::min(updateBest, std::chrono::duration<double>(t1 - t0).count());
  }
  std::printf("profile of 10,000 proxies and 100,000 rules (%.1f MiB), best of %d:\n", profile.size() / 1048576.0, rounds);
  std::printf("  yaml-cpp load   %.3f s\n", yamlBest);
  std::printf("  updateConfig    %.3f s  ratio %.2f (goal <= 2)\n", updateBest, updateBest / yamlBest);

  // 3. GET /proxies through the controller with the 10,000 proxies applied.
  testing::WaitTcp(controller);
  double proxiesBest = 1e9;
  size_t proxiesBytes = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string cmd =
        fmt::format("curl -sS --fail --max-time 60 -H 'Authorization: Bearer {}' -o /dev/null -w '%{{time_total}} %{{size_download}}' "
                    "http://{}/proxies",
                    kSecret, controllerAddr);
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[128] = {};
    size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    if (p) ::pclose(p);
    buf[n] = 0;
    double t = 0;
    unsigned long long bytes = 0;
    if (std::sscanf(buf, "%lf %llu", &t, &bytes) == 2 && bytes > 0) {
      proxiesBest = std::min(proxiesBest, t);
      proxiesBytes = bytes;
    }
  }
  std::printf("GET /proxies with 10,000 proxies, best of %d: %.3f s (%.1f MiB)\n", rounds, proxiesBest,
              proxiesBytes / 1048576.0);
  std::filesystem::remove_all(dir);
  return 0;
}
