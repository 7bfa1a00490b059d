// Shadowsocks server benchmark (scripts/bench.sh ssserver): Debian's ss-local in front of our
// server (aes-256-gcm, in this process) and in front of ss-server, the same client both ways.
//   - 1 GiB from nginx with curl through ss-local, in LUNVO_BENCH_ROUNDS rounds (default 3), ours
//     and ss-server's alternately (which goes first swaps every round): server CPU seconds per
//     GiB (ours: this process's rusage, which serves nothing else meanwhile; ss-server: utime +
//     stime from /proc/<pid>/stat) and throughput; the best round of each side is compared;
//   - N idle client connections (default 2000) opened through ss-local to a sink that holds
//     them: the server's resident memory per connection (ours: this process's; ss-server: its
//     VmRSS), after a second's settling.
// Prints one line per figure and the ratios, with the load average. Root (raises its file
// limit for the connections).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/async.h"
#include "listener/sing_shadowsocks/sing_shadowsocks.h"
#include "listener/testing/listener_testing.h"
#include "log/log.h"
#include "testing/bench_io.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace {

using namespace lunvo;
using namespace std::chrono_literals;
constexpr uint64_t kSize = uint64_t(1) << 30;
const std::string kMethod = "aes-256-gcm";
const std::string kPassword = "bench-password";

double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpuOfPid(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> field;
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

long rssOfPid(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A child's pid: the Process runs "timeout ... prog", so the server is timeout's child.
int childOf(int pid) {
  for (int i = 0; i < 50; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int c = 0;
    if (f >> c && c > 0) return c;
    std::this_thread::sleep_for(20ms);
  }
  return pid;
}

int runCurl(uint16_t socks, const std::string& url) {
  const std::string cmd = "curl -sS --max-time 300 --socks5-hostname 127.0.0.1:" + std::to_string(socks) + " -o /dev/null " + url;
  return std::system(cmd.c_str());
}

lunvo::testing::Process ssLocal(uint16_t serverPort, uint16_t localPort) {
  return lunvo::testing::Process({"timeout", "3600", "ss-local", "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-l",
                                  std::to_string(localPort), "-b", "127.0.0.1", "-k", kPassword, "-m", kMethod, "-n", "65535"});
}

// Holds every connection it accepts until it goes away.
struct Sink {
  int fd = -1;
  uint16_t port = 0;
  std::vector<int> held;
  std::thread t;
  Sink() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    held.reserve(10000);
    t = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        held.push_back(c);
      }
    });
  }
  ~Sink() {
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
    for (int c : held) ::close(c);
  }
};

// n SOCKS5 connections through ss-local to the sink, each handshaken and then left idle.
std::vector<int> openIdle(uint16_t socks, uint16_t target, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = lunvo::testing::ConnectLoopback(socks, 5000ms);
    if (fd < 0) break;
    const uint8_t hello[] = {5, 1, 0};
    uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(target >> 8), uint8_t(target)};
    uint8_t buf[16];
    if (::write(fd, hello, 3) != 3 || ::read(fd, buf, 2) != 2 || ::write(fd, req, sizeof req) != sizeof req ||
        ::read(fd, buf, 10) != 10) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

struct Round {
  double cpuPerGiB = 0, mibps = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int idle = argc > 1 ? std::atoi(argv[1]) : 2000;
  const char* roundsEnv = std::getenv("LUNVO_BENCH_ROUNDS");
  const int rounds = roundsEnv ? std::max(1, std::atoi(roundsEnv)) : 3;
  rlimit rl{200000, 200000};
  setrlimit(RLIMIT_NOFILE, &rl);
  if (!lunvo::testing::HaveProgram("ss-local") || !lunvo::testing::HaveProgram("ss-server")) {
    std::fprintf(stderr, "ss-local and ss-server are needed\n");
    return 1;
  }
  listener::testing::ScopedDirect direct;
  log::SetLevel(log::LogLevel::Warning);  // a line per connection would be measured too
  auto web = lunvo::testing::Nginx::StartWith("location / { root www; }");
  if (web.port == 0) return 1;
  std::filesystem::create_directories(web.prefix + "/www");
  std::filesystem::resize_file((std::ofstream(web.prefix + "/www/big.bin"), web.prefix + "/www/big.bin"), kSize);
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port) + "/big.bin";

  const uint16_t ourPort = lunvo::testing::FreePort(false);
  listener::config::ShadowsocksServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:" + std::to_string(ourPort);
  r.Cipher = kMethod;
  r.Password = kPassword;
  auto ours = listener::sing_shadowsocks::New(r, *tunnel::DefaultTunnel(), {});
  if (!ours) {
    std::fprintf(stderr, "our server: %s\n", ours.error().message().c_str());
    return 1;
  }
  const uint16_t refPort = lunvo::testing::FreePort(false);
  lunvo::testing::Process ref({"timeout", "3600", "ss-server", "-s", "127.0.0.1", "-p", std::to_string(refPort), "-k",
                               kPassword, "-m", kMethod, "-n", "65535"});
  const int refPid = childOf(ref.Pid());
  const uint16_t ourLocal = lunvo::testing::FreePort(false), refLocal = lunvo::testing::FreePort(false);
  auto ourClient = ssLocal(ourPort, ourLocal);
  auto refClient = ssLocal(refPort, refLocal);
  if (!lunvo::testing::WaitTcp(ourLocal) || !lunvo::testing::WaitTcp(refLocal) || !lunvo::testing::WaitTcp(refPort)) {
    std::fprintf(stderr, "ss-local or ss-server did not start\n");
    return 1;
  }

  Round bestOurs{1e9, 0}, bestRef{1e9, 0};
  auto run = [&](bool oursSide, int round) {
    const double before = oursSide ? cpuSelf() : cpuOfPid(refPid);
    const auto t0 = std::chrono::steady_clock::now();
    if (runCurl(oursSide ? ourLocal : refLocal, url) != 0) {
      std::fprintf(stderr, "curl failed\n");
      std::exit(1);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = (oursSide ? cpuSelf() : cpuOfPid(refPid)) - before;
    Round rd{cpu / (double(kSize) / double(1 << 30)), double(kSize) / (1 << 20) / secs};
    std::printf("round %d %-9s cpu %.3f s/GiB  %.0f MiB/s\n", round, oursSide ? "ours" : "ss-server", rd.cpuPerGiB, rd.mibps);
    auto& best = oursSide ? bestOurs : bestRef;
    best.cpuPerGiB = std::min(best.cpuPerGiB, rd.cpuPerGiB);
    best.mibps = std::max(best.mibps, rd.mibps);
  };
  for (int i = 0; i < rounds; ++i) {
    const bool oursFirst = i % 2 == 0;
    run(oursFirst, i + 1);
    run(!oursFirst, i + 1);
  }

  Sink sink;
  auto idleKiB = [&](bool oursSide) {
    const long before = oursSide ? lunvo::testing::ResidentKiB() : rssOfPid(refPid);
    auto fds = openIdle(oursSide ? ourLocal : refLocal, sink.port, idle);
    std::this_thread::sleep_for(1s);
    const long after = oursSide ? lunvo::testing::ResidentKiB() : rssOfPid(refPid);
    const size_t n = fds.size();
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(1s);
    if (n == 0) return 0.0;
    std::printf("idle %-9s %zu connections, %.1f KiB each\n", oursSide ? "ours" : "ss-server", n,
                double(after - before) / double(n));
    return double(after - before) / double(n);
  };
  const double refIdle = idleKiB(false);
  const double ourIdle = idleKiB(true);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("best ours      cpu %.3f s/GiB  %.0f MiB/s\n", bestOurs.cpuPerGiB, bestOurs.mibps);
  std::printf("best ss-server cpu %.3f s/GiB  %.0f MiB/s\n", bestRef.cpuPerGiB, bestRef.mibps);
  std::printf("ratio cpu/GiB ours/ss-server %.2f (aim <= 1.0)\n", bestOurs.cpuPerGiB / bestRef.cpuPerGiB);
  std::printf("ratio throughput ours/ss-server %.2f\n", bestOurs.mibps / bestRef.mibps);
  if (refIdle > 0) std::printf("ratio KiB/connection ours/ss-server %.2f (aim <= 0.5)\n", ourIdle / refIdle);
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  (void)(*ours)->Close();
  lunvo::StopDefaultRuntime();
  std::fflush(stdout);
  _exit(0);
}
