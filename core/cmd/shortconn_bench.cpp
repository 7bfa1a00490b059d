// Short connections through a LunvoCore process vs v2ray and dante-server (scripts/bench.sh
// shortconn). Each of 8 client threads loops for the round's time: connect, SOCKS5 greeting (no
// authentication), CONNECT to a loopback echo server, send 1 KiB, read the 1 KiB echo, close.
// The engines, in turn within every round (so a busy moment of the machine weighs on all alike):
//   ours    LunvoCore set up over its command channel with a profile sending everything to
//           DIRECT, log level info (its connection line is written for every connection); the
//           application's end of the channel reads every "request" push, as the application does;
//   v2ray   Debian's v2ray as a local engine: a SOCKS inbound to a freedom outbound;
//   danted  dante-server.
// Printed per engine: connections per second, the ratios ours/v2ray and ours/danted, p50 and
// p99 of a connection's time (connect to close), CPU seconds per 1000 connections of the engine's
// processes (utime+stime of /proc/<pid>/stat, its children included), the engine's failed accept
// calls per accepted connection (accept or accept4 returning an error, most often EAGAIN after a wake-up
// another thread won; counted with perf's syscall tracepoints, "n/a" where perf cannot) and the
// load average.
// Modes: normal; busy (as many spinning threads as half the machine's CPUs run beside the
// rounds, as other work would); pinned (every engine started under `taskset -c 0-3`).
//   shortconn_bench [seconds] [rounds] [modes] [engines]
//   (defaults 10, 3, normal,busy,pinned, ours,v2ray,danted; one engine alone is for profiling it)

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/core_channel.h"
#include "testing/peers.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using lunvo::bench::loadAverage;

constexpr int kClients = 8;
constexpr size_t kPayload = 1024;
const std::vector<std::string> kPin = {"taskset", "-c", "0-3"};

// User and system CPU seconds of a process so far, with those of its waited-for children.
double processCpu(const std::string& statPath, pid_t* pgrp = nullptr) {
  std::ifstream f(statPath);
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 17 && in >> field; ++i) {
    if (i == 5 && pgrp) *pgrp = static_cast<pid_t>(std::stol(field));
    if (i >= 14 && i <= 17) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds of every process in the process group led by leader (dante-server forks).
double groupCpu(pid_t leader) {
  double sum = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t pgrp = -1;
    const double s = processCpu(fmt::format("/proc/{}/stat", e->d_name), &pgrp);
    if (pgrp == leader) sum += s;
  }
  ::closedir(d);
  return sum;
}

// The processes of the process group led by leader.
std::vector<pid_t> groupPids(pid_t leader) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t pgrp = -1;
    (void)processCpu(fmt::format("/proc/{}/stat", e->d_name), &pgrp);
    if (pgrp == leader) out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(d);
  return out;
}

// Counts the accept and accept4 calls of some processes, and those that failed, from construction to
// Stop: a `perf stat` child on the syscall-exit tracepoint, once filtered on a negative return.
class AcceptCount {
public:
  explicit AcceptCount(const std::vector<pid_t>& pids, const std::string& out) : out_(out) {
    std::filesystem::remove(out_);
    std::string list;
    for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
    if (list.empty()) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // asio's acceptor calls accept, our own accept loops accept4: both are counted.
      ::execlp("perf", "perf", "stat", "-x,", "-o", out_.c_str(), "-e", "syscalls:sys_exit_accept", "--filter", "ret < 0",
               "-e", "syscalls:sys_exit_accept", "-e", "syscalls:sys_exit_accept4", "--filter", "ret < 0", "-e",
               "syscalls:sys_exit_accept4", "-p", list.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Failed accepts per successful one; negative when nothing was counted.
  double Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::ifstream f(out_);
    std::vector<long> counts;  // accept failed, all; accept4 failed, all
    for (std::string line; std::getline(f, line);) {
      if (line.find("syscalls:sys_exit_accept") == std::string::npos) continue;
      counts.push_back(std::atol(line.c_str()));
    }
    if (counts.size() != 4) return -1;
    const long failed = counts[0] + counts[2], taken = counts[1] + counts[3] - failed;
    if (taken <= 0) return -1;
    return static_cast<double>(failed) / static_cast<double>(taken);
  }
  ~AcceptCount() { (void)Stop(); }

private:
  std::string out_;
  pid_t pid_ = -1;
};

std::string perConnection(double v) { return v < 0 ? std::string("n/a") : fmt::format("{:.2f}/conn", v); }

bool sendAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recvAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A loopback TCP echo on epoll: a few threads, each with its own epoll set, take turns at the
// one listening socket and echo what their connections send until the peer closes. Nothing
// blocks, so a proxy that keeps its upstream side open a while after its client left (v2ray
// does, a second) holds no thread and slows no other connection.
class EchoServer {
public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4096);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~EchoServer() {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    for (auto& t : threads_) t.join();
    ::close(fd_);
    ::close(stopFd_);
  }
  uint16_t Port() const { return port_; }

private:
  void serve() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = fd_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd_, &ev);
    ev.events = EPOLLIN;
    ev.data.fd = stopFd_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, stopFd_, &ev);
    char buf[16384];
    epoll_event events[64];
    std::unordered_map<int, size_t> echoedBytes;
    while (true) {
      const int n = ::epoll_wait(ep, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stopFd_) {
          ::close(ep);
          return;
        }
        if (fd == fd_) {
          for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event cev{};
            cev.events = EPOLLIN | EPOLLRDHUP;
            cev.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          }
          continue;
        }
        bool closeIt = false;
        size_t& echoed = echoedBytes[fd];
        while (true) {
          const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r > 0) {
            // A few KiB always fit an empty loopback send buffer; a full one ends the connection.
            if (::send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) closeIt = true;
            echoed += static_cast<size_t>(r);
            if (closeIt) break;
            continue;
          }
          closeIt = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        // The server ends the connection once the whole payload went back, so the connection's
        // TIME_WAIT stays on the echo's fixed port: a proxy that binds its outgoing sockets
        // before connecting (dante-server does) would otherwise run out of ephemeral ports.
        if (closeIt || echoed >= kPayload) {
          echoedBytes.erase(fd);
          ::close(fd);
        }
      }
    }
  }

  int fd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// One short connection through the SOCKS5 server on proxyPort; true when the echo came back whole.
bool oneConnection(uint16_t proxyPort, uint16_t echoPort, const char* payload, char* back) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(proxyPort);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char method[2];
  ok = ok && sendAll(fd, greeting, sizeof greeting) && recvAll(fd, method, 2) && method[0] == 5 && method[1] == 0;
  const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(echoPort >> 8),
                                   static_cast<unsigned char>(echoPort & 0xff)};
  unsigned char reply[4];
  ok = ok && sendAll(fd, request, sizeof request) && recvAll(fd, reply, 4) && reply[0] == 5 && reply[1] == 0;
  if (ok) {
    // The bound address: IPv4, IPv6 or a name, then the port.
    size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
    unsigned char tail[300];
    if (reply[3] == 3) {
      unsigned char len = 0;
      ok = recvAll(fd, &len, 1);
      rest = static_cast<size_t>(len) + 2;
    }
    ok = ok && rest > 0 && recvAll(fd, tail, rest);
  }
  ok = ok && sendAll(fd, payload, kPayload) && recvAll(fd, back, kPayload) && std::memcmp(payload, back, kPayload) == 0;
  ::close(fd);
  return ok;
}

struct Figures {
  double rate = 0;         // connections per second
  double p50 = 0, p99 = 0;  // milliseconds
  double cpuPer1000 = 0;    // CPU seconds per 1000 connections
  long failures = 0;
  double failedAccepts = -1;  // per accepted connection; negative: not counted
  std::string load;
};

// kClients threads for `seconds`; cpu() reads the engine's CPU seconds so far.
template <class Cpu>
Figures drive(uint16_t proxyPort, uint16_t echoPort, double seconds, Cpu cpu) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<float>> lat(kClients);
  std::vector<long> fails(kClients, 0);
  std::vector<std::thread> threads;
  const double cpu0 = cpu();
  const auto t0 = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      std::string payload(kPayload, 0), back(kPayload, 0);
      for (size_t k = 0; k < kPayload; ++k) payload[k] = static_cast<char>('a' + (k + static_cast<size_t>(i)) % 26);
      lat[i].reserve(1 << 18);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto s = Clock::now();
        if (oneConnection(proxyPort, echoPort, payload.data(), back.data())) {
          lat[i].push_back(std::chrono::duration<float, std::milli>(Clock::now() - s).count());
        } else {
          ++fails[i];
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu1 = cpu();
  Figures f;
  std::vector<float> all;
  for (int i = 0; i < kClients; ++i) {
    all.insert(all.end(), lat[i].begin(), lat[i].end());
    f.failures += fails[i];
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    f.rate = static_cast<double>(all.size()) / elapsed;
    f.p50 = all[all.size() / 2];
    f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.cpuPer1000 = (cpu1 - cpu0) / static_cast<double>(all.size()) * 1000;
  }
  f.load = loadAverage();
  return f;
}

std::vector<std::string> prefixed(bool pinned, std::vector<std::string> argv) {
  if (pinned) argv.insert(argv.begin(), kPin.begin(), kPin.end());
  return argv;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Engine {
  std::string name;
  uint16_t port = 0;
  std::function<double()> cpu;
  std::function<std::vector<pid_t>()> pids;  // whose accept calls count
  std::vector<Figures> rounds;
};

int runMode(const std::string& mode, double seconds, int rounds, const std::string& dir, const EchoServer& echo,
            const std::string& only) {
  const bool pinned = mode == "pinned";
  // Other work taking CPUs: spinning threads, half the machine's CPUs.
  std::atomic<bool> stopBusy{false};
  std::vector<std::thread> busy;

  // Ours.
  std::filesystem::create_directories(dir + "/home/profiles");
  std::ofstream(dir + "/home/profiles/direct.yaml")
      << "rules:\n  - MATCH,DIRECT\ndns:\n  enable: true\n  nameserver: [127.0.0.1:1]\n  default-nameserver: [127.0.0.1:1]\n";
  lunvo::bench::Channel ch(LUNVO_CORE_BIN, {.prefix = pinned ? kPin : std::vector<std::string>{}});
  ch.Call("initTarvo", dir + "/home");
  const uint16_t mixed = lunvo::testing::FreePort(false);
  Json params{{"profile-id", "direct"}, {"config", {{"mixed-port", mixed}, {"mode", "rule"}, {"log-level", "info"}}}};
  if (auto r = ch.Call("updateConfig", params.dump()); r != "") {
    std::fprintf(stderr, "updateConfig: %s\n", r.dump().c_str());
    return 1;
  }
  ch.Call("startListener");
  // From here a thread reads every line and decodes it as the application does: the envelope,
  // then the message it carries; the "request" pushes are counted.
  std::atomic<long> requests{0};
  ch.Drain([&requests](std::string_view line) {
    try {
      auto j = Json::parse(line);
      if (j.value("method", "") == "message") {
        auto m = Json::parse(j["data"].get<std::string>());
        if (m.value("type", "") == "request") requests.fetch_add(1, std::memory_order_relaxed);
      }
    } catch (const Json::exception&) {
    }
  });
  if (!lunvo::testing::WaitTcp(mixed)) {
    std::fprintf(stderr, "the mixed port did not open\n");
    return 1;
  }

  // v2ray: a SOCKS inbound to a freedom outbound, no access log.
  const uint16_t v2Port = lunvo::testing::FreePort(false);
  std::ofstream(dir + "/v2ray.json") << Json{
      {"log", {{"loglevel", "warning"}, {"access", "none"}}},
      {"inbounds",
       {{{"listen", "127.0.0.1"}, {"port", v2Port}, {"protocol", "socks"}, {"settings", {{"auth", "noauth"}, {"udp", false}}}}}},
      {"outbounds", {{{"protocol", "freedom"}}}}}.dump(2);
  lunvo::testing::Process v2ray(prefixed(pinned, {"v2ray", "-config", dir + "/v2ray.json"}));

  const uint16_t dantePort = lunvo::testing::FreePort(false);
  std::ofstream(dir + "/danted.conf") << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << dantePort
                                      << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  lunvo::testing::Process dante(prefixed(pinned, {"danted", "-f", dir + "/danted.conf", "-p", dir + "/danted.pid"}));

  std::vector<Engine> engines;
  const pid_t corePid = ch.Pid();
  engines.push_back({"ours", mixed, [corePid] { return processCpu(fmt::format("/proc/{}/stat", corePid)); },
                     [corePid] { return std::vector<pid_t>{corePid}; }, {}});
  if (lunvo::testing::WaitTcp(v2Port)) {
    const pid_t pg = v2ray.Pid();
    engines.push_back({"v2ray", v2Port, [pg] { return groupCpu(pg); }, [pg] { return groupPids(pg); }, {}});
  } else {
    std::fprintf(stderr, "v2ray did not start: left out\n");
  }
  if (lunvo::testing::WaitTcp(dantePort)) {
    const pid_t pg = dante.Pid();
    engines.push_back({"danted", dantePort, [pg] { return groupCpu(pg); }, [pg] { return groupPids(pg); }, {}});
  } else {
    std::fprintf(stderr, "danted did not start: left out\n");
  }

  std::erase_if(engines, [&only](const Engine& e) { return (',' + only + ',').find(',' + e.name + ',') == std::string::npos; });
  if (mode == "busy") {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency() / 2);
    for (unsigned i = 0; i < n; ++i) {
      busy.emplace_back([&stopBusy] {
        volatile unsigned long x = 0;
        while (!stopBusy.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  // A short warm-up of each, then the rounds; the order turns every round.
  for (auto& e : engines) drive(e.port, echo.Port(), 1, e.cpu);
  const long requests0 = requests.load();
  long oursConnections = 0;
  std::printf("mode %s: %d clients, %zu B echo, %.0f s per engine per round\n", mode.c_str(), kClients, kPayload, seconds);
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < engines.size(); ++k) {
      Engine& e = engines[(k + static_cast<size_t>(r)) % engines.size()];
      AcceptCount accepts(e.pids(), dir + "/accepts.csv");
      Figures f = drive(e.port, echo.Port(), seconds, e.cpu);
      f.failedAccepts = accepts.Stop();
      if (e.name == "ours") oursConnections += static_cast<long>(f.rate * seconds + 0.5);
      std::printf(
          "  round %d %-6s %8.0f conn/s  p50 %.2f ms  p99 %.2f ms  CPU %.3f s/1000 conn  failed %ld  failed accepts %s  "
          "(load %s)\n",
          r + 1, e.name.c_str(), f.rate, f.p50, f.p99, f.cpuPer1000, f.failures, perConnection(f.failedAccepts).c_str(),
          f.load.c_str());
      std::fflush(stdout);
      e.rounds.push_back(f);
    }
  }
  stopBusy = true;
  for (auto& t : busy) t.join();

  std::printf("mode %s, medians of %d rounds:\n", mode.c_str(), rounds);
  std::map<std::string, double> rate, cpu;
  for (auto& e : engines) {
    std::vector<double> rates, p50s, p99s, cpus, failedAccepts;
    for (auto& f : e.rounds) {
      if (f.failedAccepts >= 0) failedAccepts.push_back(f.failedAccepts);
      rates.push_back(f.rate);
      p50s.push_back(f.p50);
      p99s.push_back(f.p99);
      cpus.push_back(f.cpuPer1000);
    }
    rate[e.name] = median(rates);
    cpu[e.name] = median(cpus);
    std::printf("  %-6s %8.0f conn/s  p50 %.2f ms  p99 %.2f ms  CPU %.3f s/1000 conn  failed accepts %s\n", e.name.c_str(),
                rate[e.name], median(p50s), median(p99s), cpu[e.name],
                perConnection(failedAccepts.empty() ? -1 : median(failedAccepts)).c_str());
  }
  for (const char* peer : {"v2ray", "danted"}) {
    if (!rate.count("ours") || !rate.count(peer) || rate[peer] <= 0 || cpu[peer] <= 0) continue;
    // The ratio of each round (the engines ran back to back), then their median.
    std::vector<double> perRound;
    const Engine *p = nullptr, *ours = nullptr;
    for (auto& e : engines) {
      if (e.name == peer) p = &e;
      if (e.name == "ours") ours = &e;
    }
    for (size_t r = 0; p && ours && r < p->rounds.size(); ++r) {
      if (p->rounds[r].rate > 0) perRound.push_back(ours->rounds[r].rate / p->rounds[r].rate);
    }
    std::printf("  ours/%-6s rate %.2f (median of the rounds' ratios %.2f; goal >= 1.0)  CPU per connection %.2f (goal <= 1.0)\n",
                peer, rate["ours"] / rate[peer], median(perRound), cpu["ours"] / cpu[peer]);
  }
  // Let the last pushes arrive before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("  \"request\" pushes read by the application's end during ours' rounds: %ld for about %ld connections\n",
              requests.load() - requests0, oursConnections);
  std::printf("  load average %s\n", loadAverage().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string modes = argc > 3 ? argv[3] : "normal,busy,pinned";
  const std::string only = argc > 4 ? argv[4] : "ours,v2ray,danted";
  // Connections a peer keeps open for a while after their client left add up.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  char tmpl[] = "/tmp/lunvo-shortconn-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  EchoServer echo;
  int rc = 0;
  std::stringstream list(modes);
  for (std::string mode; std::getline(list, mode, ',');) {
    if (mode != "normal" && mode != "busy" && mode != "pinned") {
      std::fprintf(stderr, "unknown mode %s (normal, busy, pinned)\n", mode.c_str());
      rc = 2;
      break;
    }
    if ((rc = runMode(mode, seconds, rounds, dir, echo, only)) != 0) break;
  }
  std::filesystem::remove_all(dir);
  return rc;
}
