// SSH outbound vs OpenSSH's dynamic forwarding, one run (scripts/bench.sh ssh): curl downloads a
// large sparse file from nginx on loopback
//   (a) through the mixed port of a LunvoCore process whose profile sends everything to an "ssh"
//       proxy, and
//   (b) through `ssh -N -D` (OpenSSH's own SOCKS5 forwarding),
// both over one sshd started here on loopback (a temporary host key; root logs in with a
// temporary key), whose only cipher is the one named, so both clients use it, compression off.
// The two go alternately in every round (which goes first swaps). Printed per side: MiB/s, the
// client process's CPU seconds per GiB (utime + stime from /proc/<pid>/stat), sshd's CPU per
// GiB (every process of its tree), the load average; then the ratios of the best rounds and the
// median of the rounds' own ratios.
//   ssh_bench [transfer-MiB] [rounds] [cipher]   (defaults 1024, 3, aes128-gcm@openssh.com)
// LUNVO_BENCH_ONLY=ours|openssh runs one side only (for a profiler attached to its process).

#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/core_channel.h"
#include "testing/peers.h"

namespace {

using Json = nlohmann::ordered_json;
using lunvo::bench::cpuSeconds;
using lunvo::bench::loadAverage;
using Clock = std::chrono::steady_clock;
using lunvo::testing::Process;

// The CPU seconds of root and every live process below it: sshd forks a process (and that one
// its unprivileged child) for each connection.
double treeCpuSeconds(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    in >> state >> ppid;
    children.emplace(ppid, pid_t(std::stol(name)));
  }
  double sum = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    sum += cpuSeconds(p);
    for (auto [it, end] = children.equal_range(p); it != end; ++it) todo.push_back(it->second);
  }
  return sum;
}

// curl's download speed through a SOCKS5 port in bytes per second; 0 on failure.
double curlSpeed(uint16_t socks, const std::string& url) {
  const std::string cmd = fmt::format(
      "curl -sS --fail --max-time 900 -o /dev/null -w '%{{speed_download}}' --socks5 127.0.0.1:{} {}", socks, url);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "curl failed: %s\n", cmd.c_str());
    return 0;
  }
  buf[n] = 0;
  return std::atof(buf);
}

struct Side {
  std::string name;
  pid_t client = 0;
  uint16_t socks = 0;
  double bestMibps = 0, bestCpu = 1e9, bestSshdCpu = 1e9;
  std::vector<double> mibps;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  using namespace lunvo;
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string cipher = argc > 3 ? argv[3] : "aes128-gcm@openssh.com";
  const char* onlyEnv = std::getenv("LUNVO_BENCH_ONLY");
  const std::string only = onlyEnv ? onlyEnv : "";
  const double gib = double(mib) / 1024;
  if (::geteuid() != 0 || ::access("/usr/sbin/sshd", X_OK) != 0 || !testing::HaveProgram("ssh")) {
    std::fprintf(stderr, "needs root, openssh-server and openssh-client\n");
    return 1;
  }

  char tmpl[] = "/tmp/lunvo-ssh-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string home = dir + "/home";
  std::filesystem::create_directories(home + "/profiles");
  ::chmod(dir.c_str(), 0755);
  if (!run(fmt::format("ssh-keygen -q -t ed25519 -N '' -f {0}/host_key && ssh-keygen -q -t ed25519 -N '' -f "
                       "{1}/client_key && cp {1}/client_key.pub {0}/authorized_keys",
                       dir, home))) {
    std::fprintf(stderr, "ssh-keygen failed\n");
    return 1;
  }

  // sshd in a mount namespace of its own, for a private /run holding its privilege separation
  // folder.
  const uint16_t sshPort = testing::FreePort(false);
  std::ofstream(dir + "/sshd_config") << "Port " << sshPort << "\nListenAddress 127.0.0.1\nHostKey " << dir
                                      << "/host_key\nPidFile " << dir << "/sshd.pid\nAuthorizedKeysFile " << dir
                                      << "/authorized_keys\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                      << "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                      << "AllowTcpForwarding yes\nCompression no\nCiphers " << cipher
                                      << "\nLogLevel ERROR\n";
  Process sshd({"timeout", "3600", "unshare", "--mount", "sh", "-c",
                fmt::format("mount -t tmpfs none /run && mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -f {}/sshd_config",
                            dir)});
  if (!testing::WaitTcp(sshPort)) {
    std::fprintf(stderr, "sshd did not start\n");
    return 1;
  }
  pid_t sshdPid = 0;
  for (int i = 0; i < 100 && sshdPid <= 0; ++i) {
    std::ifstream(dir + "/sshd.pid") >> sshdPid;
    if (sshdPid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // nginx serving a sparse file: it reads zeros without using the disk.
  const std::string www = dir + "/www";
  std::filesystem::create_directories(www);
  std::ofstream(www + "/big.bin").close();
  std::filesystem::resize_file(www + "/big.bin", uintmax_t(mib) << 20);
  const uint16_t httpPort = testing::FreePort(false);
  std::ofstream(dir + "/nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir
                                     << "/error.log;\npid " << dir << "/nginx.pid;\nevents { worker_connections 64; }\n"
                                     << "http {\n access_log off;\n sendfile on;\n client_body_temp_path " << dir
                                     << "/b;\n proxy_temp_path " << dir << "/p;\n fastcgi_temp_path " << dir
                                     << "/f;\n uwsgi_temp_path " << dir << "/u;\n scgi_temp_path " << dir
                                     << "/s;\n server {\n  listen 127.0.0.1:" << httpPort << ";\n  root " << www
                                     << ";\n }\n}\n";
  Process nginx({"timeout", "3600", "nginx", "-p", dir, "-c", dir + "/nginx.conf"});
  if (!testing::WaitTcp(httpPort)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/big.bin", httpPort);

  // (a) LunvoCore: everything to the ssh proxy.
  std::ofstream(home + "/profiles/ssh.yaml")
      << "proxies:\n  - {name: s, type: ssh, server: 127.0.0.1, port: " << sshPort
      << ", username: root, private-key: client_key}\nrules:\n  - MATCH,s\n"
      << "dns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n  default-nameserver: [127.0.0.1:1]\n";
  bench::Channel core(LUNVO_CORE_BIN, {.prefix = {}, .quietStderr = true});
  core.Call("initTarvo", home);
  Side ours;
  ours.name = "LunvoCore ssh outbound";
  ours.client = core.Pid();
  ours.socks = testing::FreePort(false);
  Json params{{"profile-id", "ssh"}, {"config", {{"mixed-port", ours.socks}, {"mode", "rule"}, {"log-level", "warning"}}}};
  if (auto r = core.Call("updateConfig", params.dump()); r != "") {
    std::fprintf(stderr, "updateConfig: %s\n", r.dump().c_str());
    return 1;
  }
  core.Call("startListener");
  if (!testing::WaitTcp(ours.socks)) {
    std::fprintf(stderr, "the mixed port did not open\n");
    return 1;
  }

  // (b) OpenSSH's client, the same key, server and cipher.
  Side theirs;
  theirs.name = "ssh -N -D (OpenSSH)";
  theirs.socks = testing::FreePort(false);
  Process ssh({"ssh", "-F", "/dev/null", "-N", "-D", fmt::format("127.0.0.1:{}", theirs.socks), "-i",
               home + "/client_key", "-p", std::to_string(sshPort), "-c", cipher, "-o", "Compression=no", "-o",
               "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
               "LogLevel=ERROR", "root@127.0.0.1"});
  theirs.client = ssh.Pid();
  if (!testing::WaitTcp(theirs.socks, 15000)) {
    std::fprintf(stderr, "ssh -D did not open its port\n");
    return 1;
  }
  std::printf("cipher %s (the server's only one), compression off; %ld MiB per download, %d rounds\n", cipher.c_str(),
              mib, rounds);
  std::printf("pids: LunvoCore %d, ssh %d, sshd %d\n", int(ours.client), int(theirs.client), int(sshdPid));
  std::fflush(stdout);

  // The first dial through ours opens the SSH connection: a small warm-up keeps that out of
  // the figures, as ssh -D has connected before its port opens.
  (void)::system(fmt::format("curl -sS -o /dev/null --socks5 127.0.0.1:{} http://127.0.0.1:{}/", ours.socks,
                             httpPort)
                     .c_str());

  auto measure = [&](Side& s) -> double {
    const double cpu0 = cpuSeconds(s.client), sshd0 = treeCpuSeconds(sshdPid);
    const double speed = curlSpeed(s.socks, url) / 1048576;
    const double cpu = (cpuSeconds(s.client) - cpu0) / gib, sshdCpu = (treeCpuSeconds(sshdPid) - sshd0) / gib;
    std::printf("  %-24s %7.1f MiB/s  client CPU %.3f s/GiB  sshd CPU %.3f s/GiB  (load %s)\n", s.name.c_str(), speed,
                cpu, sshdCpu, loadAverage().c_str());
    std::fflush(stdout);
    if (speed <= 0) return 0;
    s.mibps.push_back(speed);
    s.bestMibps = std::max(s.bestMibps, speed);
    s.bestCpu = std::min(s.bestCpu, cpu);
    s.bestSshdCpu = std::min(s.bestSshdCpu, sshdCpu);
    return speed;
  };
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    std::printf("round %d:\n", i + 1);
    double a = 0, b = 0;
    if (only == "ours") {
      a = measure(ours);
    } else if (only == "openssh") {
      b = measure(theirs);
    } else if (i % 2 == 0) {
      a = measure(ours);
      b = measure(theirs);
    } else {
      b = measure(theirs);
      a = measure(ours);
    }
    if (a > 0 && b > 0) ratios.push_back(a / b);
  }
  std::printf("best of each (load %s):\n", loadAverage().c_str());
  for (const Side* s : {&ours, &theirs}) {
    if (s->mibps.empty()) continue;
    std::printf("  %-24s %7.1f MiB/s  client CPU %.3f s/GiB  sshd CPU %.3f s/GiB\n", s->name.c_str(), s->bestMibps,
                s->bestCpu, s->bestSshdCpu);
  }
  if (!ours.mibps.empty() && !theirs.mibps.empty()) {
    std::printf("ratio ours/OpenSSH: throughput %.2f (best), %.2f (median of rounds; goal >= 0.9); client CPU %.2f "
                "(goal <= 1.0); sshd CPU %.2f\n",
                ours.bestMibps / theirs.bestMibps, median(ratios), ours.bestCpu / theirs.bestCpu,
                ours.bestSshdCpu / theirs.bestSshdCpu);
  }
  core.Call("stopListener");
  std::filesystem::remove_all(dir);
  return ours.mibps.empty() && theirs.mibps.empty() ? 1 : 0;
}
