// A large subscription in LunvoCore (scripts/bench.sh profile): a profile of 10,000 Shadowsocks
// proxies (all in one select group) and 50,000 DOMAIN-SUFFIX rules.
//   1. Apply: "updateConfig" of the profile in a fresh core, timed at the application's end of
//      the channel, against python3's C YAML loader parsing the same file (rounds alternate).
//   2. Memory: resident memory of a fresh core after applying an empty profile, the proxies
//      alone and the rules alone, each in its own process, give the memory per proxy and per
//      rule; python3's parse tree of the file is measured the same way for the record.
//   3. "getProxies" with the whole profile applied: time until the reply's line has arrived, its
//      size, and the core's resident memory before, after each call and a few seconds later.
//   4. "getProxies" over and over on one core: time per call, the core's CPU per call, memory;
//      then GET /proxies of the same table through the controller.
//   profile_bench [rounds] [proxies] [rules]   (defaults 3, 10000, 50000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/core_channel.h"
#include "testing/peers.h"

namespace {

// The core may hold network capabilities (a run as root), and then opens no controller
// without a secret.
constexpr const char* kSecret = "bench";

using lunvo::bench::Channel;
using lunvo::bench::cpuSeconds;
using lunvo::bench::Json;
using lunvo::bench::loadAverage;
using lunvo::bench::rssKb;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string profileText(int proxies, int rules) {
  std::string s = "mode: rule\nproxies:\n";
  for (int i = 0; i < proxies; ++i) {
    s += fmt::format("  - {{name: \"node-{:05d}\", type: ss, server: 10.{}.{}.{}, port: {}, cipher: aes-128-gcm, "
                     "password: \"pw-{}-secret\", udp: true}}\n",
                     i, (i >> 16) & 255, (i >> 8) & 255, i & 255, 8000 + i % 20000, i);
  }
  if (proxies > 0) {
    s += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n";
    for (int i = 0; i < proxies; ++i) s += fmt::format("      - \"node-{:05d}\"\n", i);
  }
  s += "rules:\n";
  for (int i = 0; i < rules; ++i) {
    s += fmt::format("  - DOMAIN-SUFFIX,site{}.example{}.com,{}\n", i, i % 97, proxies > 0 && i % 2 ? "Proxy" : "DIRECT");
  }
  s += "  - MATCH,DIRECT\n";
  return s;
}

// Seconds python3's C YAML loader takes to parse the file, and the resident memory its parse
// tree adds (KiB).
std::pair<double, long> pythonParse(const std::string& file) {
  const std::string cmd = fmt::format(
      "/usr/bin/python3 -c \"import yaml,time,resource,sys\n"
      "def rss():\n"
      "  return int([l for l in open('/proc/self/status') if l.startswith('VmRSS:')][0].split()[1])\n"
      "text=open(sys.argv[1]).read(); r0=rss(); t0=time.perf_counter()\n"
      "d=yaml.load(text, Loader=yaml.CSafeLoader)\n"
      "print(time.perf_counter()-t0, rss()-r0)\" {}",
      file);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {0, 0};
  double t = 0;
  long kb = 0;
  if (std::fscanf(p, "%lf %ld", &t, &kb) != 2) t = 0;
  ::pclose(p);
  return {t, kb};
}

struct Core {
  explicit Core(const std::string& home) : ch(LUNVO_CORE_BIN) { ch.Call("initTarvo", home); }
  // The reply of "updateConfig" ("" on success) and its time.
  std::pair<Json, double> Apply(const std::string& id) {
    const Json params{{"profile-id", id}, {"config", {{"mode", "rule"}, {"log-level", "warning"}}}};
    const auto t0 = Clock::now();
    Json r = ch.Call("updateConfig", params.dump());
    return {r, secondsSince(t0)};
  }
  long Rss() const { return rssKb(ch.Pid()); }
  Channel ch;
};

// Resident memory a fresh core holds after applying a profile, settled; the apply's wall time and
// the core's CPU seconds (user and system) for it.
long settledRss(const std::string& home, const std::string& id, double* applySeconds = nullptr,
                double* applyCpu = nullptr) {
  Core core(home);
  const double cpu0 = cpuSeconds(core.ch.Pid());
  auto [r, t] = core.Apply(id);
  if (applyCpu) *applyCpu = cpuSeconds(core.ch.Pid()) - cpu0;
  if (r != "") {
    std::fprintf(stderr, "updateConfig %s: %s\n", id.c_str(), r.dump().c_str());
    std::exit(1);
  }
  if (applySeconds) *applySeconds = t;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return core.Rss();
}

// 4. "getProxies" called again and again on one core with the whole profile applied: every
// call's time (best and median), the core's CPU per call, and its resident memory before, after
// the calls and a few seconds later. The loop is also where a profiler attaches (perf record -p).
void proxiesRepeated(const std::string& home, int calls) {
  Core core(home);
  const uint16_t controllerPort = lunvo::testing::FreePort(false);
  const std::string controller = fmt::format("127.0.0.1:{}", controllerPort);
  const Json params{{"profile-id", "full"},
                    {"config", {{"mode", "rule"}, {"log-level", "warning"}, {"external-controller", controller}, {"secret", kSecret}}}};
  if (Json r = core.ch.Call("updateConfig", params.dump()); r != "") {
    std::fprintf(stderr, "updateConfig: %s\n", r.dump().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long before = core.Rss();
  const double cpu0 = lunvo::bench::cpuSeconds(core.ch.Pid());
  std::vector<double> times;
  size_t bytes = 0;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    bytes = core.ch.CallRaw("getProxies").size();
    times.push_back(secondsSince(t0));
  }
  const double cpu = lunvo::bench::cpuSeconds(core.ch.Pid()) - cpu0;
  const long after = core.Rss();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long later = core.Rss();
  std::sort(times.begin(), times.end());
  std::printf("getProxies called %d times on one core (load average %s):\n", calls, loadAverage().c_str());
  std::printf("  %.2f MB each; best %.3f s, median %.3f s; core CPU %.3f s per call\n", bytes / 1e6, times.front(),
              times[times.size() / 2], cpu / calls);
  std::printf("  core resident memory: %.1f MiB before, %.1f MiB after, %.1f MiB 3 s later (lasting rise %.1f MiB)\n",
              before / 1024.0, after / 1024.0, later / 1024.0, (later - before) / 1024.0);

  // The same table through the controller's GET /proxies (curl's own timing).
  lunvo::testing::WaitTcp(controllerPort);
  double best = 1e9;
  unsigned long long restBytes = 0;
  for (int i = 0; i < calls; ++i) {
    const std::string cmd = fmt::format(
        "curl -sS --fail --max-time 60 -H 'Authorization: Bearer {}' -o /dev/null -w '%{{time_total}} %{{size_download}}' "
        "http://{}/proxies",
        kSecret, controller);
    FILE* p = ::popen(cmd.c_str(), "r");
    double t = 0;
    unsigned long long n = 0;
    if (p && std::fscanf(p, "%lf %llu", &t, &n) == 2 && n > 0) {
      best = std::min(best, t);
      restBytes = n;
    }
    if (p) ::pclose(p);
  }
  const long rest = core.Rss();
  std::printf("GET /proxies through the controller, best of %d: %.3f s for %.2f MB; core resident memory after: %.1f MiB\n",
              calls, best, restBytes / 1e6, rest / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int proxies = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rules = argc > 3 ? std::atoi(argv[3]) : 50000;

  char tmpl[] = "/tmp/lunvo-profile-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string home = dir + "/home";
  std::filesystem::create_directories(home + "/profiles");
  auto write = [&](const std::string& id, const std::string& text) {
    std::ofstream(home + "/profiles/" + id + ".yaml") << text;
    return home + "/profiles/" + id + ".yaml";
  };
  const std::string full = profileText(proxies, rules);
  const std::string fullFile = write("full", full);
  write("empty", profileText(0, 0));
  write("proxies", profileText(proxies, 0));
  write("rules", profileText(0, rules));
  std::printf("profile of %d Shadowsocks proxies and %d DOMAIN-SUFFIX rules (%.1f MiB); load average %s\n", proxies,
              rules, full.size() / 1048576.0, loadAverage().c_str());

  // 1 and 2. Rounds alternate python's parse and a fresh core's apply; the best of each counts.
  double pyBest = 1e9, applyBest = 1e9, applyCpuBest = 1e9;
  long pyKb = 0, baseKb = 1L << 40, proxiesKb = 1L << 40, rulesKb = 1L << 40, fullKb = 1L << 40;
  for (int i = 0; i < rounds; ++i) {
    auto [t, kb] = pythonParse(fullFile);
    if (t <= 0) {
      std::fprintf(stderr, "python3 could not parse the profile\n");
      return 1;
    }
    pyBest = std::min(pyBest, t);
    pyKb = kb;
    double applied = 0, appliedCpu = 0;
    fullKb = std::min(fullKb, settledRss(home, "full", &applied, &appliedCpu));
    applyBest = std::min(applyBest, applied);
    applyCpuBest = std::min(applyCpuBest, appliedCpu);
    baseKb = std::min(baseKb, settledRss(home, "empty"));
    proxiesKb = std::min(proxiesKb, settledRss(home, "proxies"));
    rulesKb = std::min(rulesKb, settledRss(home, "rules"));
  }
  std::printf("apply, best of %d:\n", rounds);
  std::printf("  python3 yaml CSafeLoader parse  %.3f s\n", pyBest);
  std::printf("  updateConfig (parse and apply)  %.3f s  ratio %.2f of the parse; core CPU %.3f s (load average %s)\n",
              applyBest, applyBest / pyBest, applyCpuBest, loadAverage().c_str());
  std::printf("resident memory after apply (least of %d fresh cores):\n", rounds);
  std::printf("  empty profile   %7.1f MiB\n", baseKb / 1024.0);
  std::printf("  proxies only    %7.1f MiB  %6.2f KiB per proxy (goal <= 4)\n", proxiesKb / 1024.0,
              static_cast<double>(proxiesKb - baseKb) / proxies);
  std::printf("  rules only      %7.1f MiB  %6.0f B per rule (goal <= 200)\n", rulesKb / 1024.0,
              static_cast<double>(rulesKb - baseKb) * 1024 / rules);
  std::printf("  whole profile   %7.1f MiB  (python3's parse tree of it: %.1f MiB)\n", fullKb / 1024.0, pyKb / 1024.0);

  // 3. getProxies with the whole profile applied.
  {
    Core core(home);
    if (auto [r, t] = core.Apply("full"); r != "") {
      std::fprintf(stderr, "updateConfig: %s\n", r.dump().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long before = core.Rss();
    double bestCall = 1e9;
    size_t bytes = 0;
    long afterCalls = 0;
    for (int i = 0; i < rounds; ++i) {
      const auto t0 = Clock::now();
      const std::string line = core.ch.CallRaw("getProxies");
      bestCall = std::min(bestCall, secondsSince(t0));
      bytes = line.size();
      afterCalls = core.Rss();
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long later = core.Rss();
    std::printf("getProxies with the whole profile applied, best of %d (load average %s):\n", rounds,
                loadAverage().c_str());
    std::printf("  %.3f s for %.2f MB (goal <= 0.3 s)\n", bestCall, bytes / 1e6);
    std::printf("  core resident memory: %.1f MiB before, %.1f MiB after the calls, %.1f MiB 3 s later "
                "(lasting rise %.1f MiB; goal: none)\n",
                before / 1024.0, afterCalls / 1024.0, later / 1024.0, (later - before) / 1024.0);
  }
  proxiesRepeated(home, std::max(10, rounds * 4));
  std::filesystem::remove_all(dir);
  return 0;
}
