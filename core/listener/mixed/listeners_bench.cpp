// Local listener benchmarks, every ratio measured in the same run (scripts/bench.sh listeners):
//   1. a large download from nginx with curl, DIRECT behind the mixed port, through SOCKS5 and
//      through CONNECT vs straight to nginx (goal >= 0.8), and as absolute-form HTTP (goal >= 0.4);
//   2. short SOCKS5 connections (greeting, CONNECT, reply, close) per second through the mixed
//      port vs through dante-server (goal >= 1), and the listener alone with a dispatcher that
//      closes every connection, to tell the listener's share from the dispatcher's;
//   3. memory per idle proxied connection (RSS growth / count; goal <= 16 KiB).
// Beside the downloads, the same download through a bare relay in the same rounds: a port
// forward to nginx made of threads making blocking splice(2) calls, with no event loop, no proxy
// protocol and no dispatcher. It shows what any relay reaches on the machine at hand.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "listener/mixed/mixed.h"
#include "log/log.h"
#include "listener/testing/listener_testing.h"
#include "testing/bare_relay.h"
#include "testing/bench_io.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace {

using namespace lunvo;
using Clock = std::chrono::steady_clock;

double speed(const std::vector<std::string>& proxyArgs, const std::string& url) {
  std::vector<std::string> args = proxyArgs;
  args.insert(args.end(), {"--max-time", "600", "-o", "/dev/null", "-w", "%{speed_download}", url});
  auto r = listener::testing::Curl(args);
  if (r.exitCode != 0) {
    std::fprintf(stderr, "curl failed (%d): %s\n", r.exitCode, r.out.c_str());
    return 0;
  }
  return std::atof(r.out.c_str());
}

int dial(uint16_t port);

// The bare relay: every connection accepted on listenFd is forwarded to target by two threads.
void bareForward(int listenFd, uint16_t target) {
  lunvo::testing::AcceptEach(listenFd, [target](int c) {
    int up = dial(target);
    if (up < 0) {
      ::close(c);
      return;
    }
    std::thread([c, up] {
      std::thread back([c, up] { (void)lunvo::testing::BareSplice(up, c); });
      (void)lunvo::testing::BareSplice(c, up);
      back.join();
      ::close(up);
      ::close(c);
    }).detach();
  });
}

int dial(uint16_t port) {
  const int fd = lunvo::testing::ConnectLoopback(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool readN(int fd, char* b, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, b + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A SOCKS5 CONNECT to 127.0.0.1:target through the proxy; the open socket, or -1.
int socks5Connect(uint16_t proxy, uint16_t target) {
  int fd = dial(proxy);
  if (fd < 0) return -1;
  unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                         static_cast<unsigned char>(target & 0xff)};
  char reply[12];
  if (::write(fd, req, sizeof req) != sizeof req || !readN(fd, reply, 2) || !readN(fd, reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double connectionsPerSecond(uint16_t proxy, uint16_t target, double seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      while (!stop.load()) {
        int fd = socks5Connect(proxy, target);
        if (fd >= 0) {
          ::close(fd);
          done.fetch_add(1);
        }
      }
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  return double(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes every connection and closes it: the listener's own share of a short connection.
class NullTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr) override { (void)conn->Close(); }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
};
NullTunnel nullTunnel;
}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int idleCount = argc > 2 ? std::atoi(argv[2]) : 1000;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  listener::testing::ScopedDirect direct;
  lunvo::log::SetLevel(lunvo::log::LogLevel::Error);

  // nginx serving one sparse file of the transfer size.
  char tmpl[] = "/tmp/lunvo-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/www");
  {
    std::ofstream big(dir + "/www/big");
  }
  std::filesystem::resize_file(dir + "/www/big", static_cast<uintmax_t>(mib) << 20);
  const uint16_t webPort = testing::FreePort(false);
  {
    std::ofstream conf(dir + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir << "/error.log;\npid " << dir
         << "/nginx.pid;\nevents { worker_connections 4096; }\nhttp {\n access_log off;\n sendfile on;\n"
         << " client_body_temp_path " << dir << "/b;\n proxy_temp_path " << dir << "/p;\n fastcgi_temp_path " << dir
         << "/f;\n uwsgi_temp_path " << dir << "/u;\n scgi_temp_path " << dir << "/s;\n"
         << " server {\n  listen 127.0.0.1:" << webPort << " backlog=4096;\n  root " << dir << "/www;\n }\n}\n";
  }
  testing::Process nginx({"timeout", "900", "nginx", "-p", dir, "-c", dir + "/nginx.conf"});
  if (!testing::WaitTcp(webPort)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  listener::config::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = listener::auth::Default();
  auto mixedL = listener::mixed::NewWithConfig(cfg, *tunnel::DefaultTunnel());
  if (!mixedL) {
    std::fprintf(stderr, "listen: %s\n", mixedL.error().message().c_str());
    return 1;
  }
  const std::string proxyAddr = (*mixedL)->Address();
  const uint16_t proxyPort = AddrPort::Parse(proxyAddr)->Port();
  const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/big";
  std::string bareUrl;

  // The bare relay's port forward to nginx.
  const int bareFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(bareFd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(bareFd, 64) != 0 ||
        ::getsockname(bareFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::perror("bare relay");
      return 1;
    }
    std::thread(bareForward, bareFd, webPort).detach();
    bareUrl = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/big";
  }

  // 1. Throughput: best of five, alternating.
  double best[5] = {0, 0, 0, 0, 0};
  const std::vector<std::vector<std::string>> modes = {
      {}, {"-x", "socks5h://" + proxyAddr}, {"-p", "-x", "http://" + proxyAddr}, {"-x", "http://" + proxyAddr}, {}};
  for (int round = 0; round < 5; ++round) {
    for (size_t m = 0; m < modes.size(); ++m) best[m] = std::max(best[m], speed(modes[m], m == 4 ? bareUrl : url));
  }
  const double bare = best[4] / best[0];
  std::printf("download %ld MiB: direct %.0f MiB/s, bare relay %.0f MiB/s (%.2f of direct)\n", mib, best[0] / 1048576,
              best[4] / 1048576, bare);
  std::printf("  SOCKS5 via mixed port   %.0f MiB/s  ratio %.2f (goal >= 0.8; bare relay %.2f)\n", best[1] / 1048576,
              best[1] / best[0], bare);
  std::printf("  CONNECT via mixed port  %.0f MiB/s  ratio %.2f (goal >= 0.8; bare relay %.2f)\n", best[2] / 1048576,
              best[2] / best[0], bare);
  std::printf("  absolute-form HTTP      %.0f MiB/s  ratio %.2f (goal >= 0.4)\n", best[3] / 1048576, best[3] / best[0]);

  // 2. Short SOCKS5 connections per second vs dante-server.
  const uint16_t dantePort = testing::FreePort(false);
  {
    std::ofstream conf(dir + "/danted.conf");
    conf << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << dantePort
         << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
         << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  }
  testing::Process dante({"timeout", "900", "danted", "-f", dir + "/danted.conf", "-p", dir + "/danted.pid"});
  auto nullL = listener::mixed::NewWithConfig(cfg, nullTunnel);
  if (!nullL) {
    std::fprintf(stderr, "listen: %s\n", nullL.error().message().c_str());
    return 1;
  }
  const uint16_t nullPort = AddrPort::Parse((*nullL)->Address())->Port();
  // Three alternating rounds of `seconds` each; the best of each counts.
  const bool haveDante = testing::WaitTcp(dantePort);
  if (!haveDante) std::fprintf(stderr, "dante-server did not start\n");
  double alone = 0, ours = 0, theirs = 0;
  for (int round = 0; round < 3; ++round) {
    alone = std::max(alone, connectionsPerSecond(nullPort, webPort, seconds));
    ours = std::max(ours, connectionsPerSecond(proxyPort, webPort, seconds));
    if (haveDante) theirs = std::max(theirs, connectionsPerSecond(dantePort, webPort, seconds));
  }
  std::printf("short SOCKS5 connections: mixed port %.0f/s, dante-server %.0f/s, ratio %.2f (goal >= 1)\n", ours,
              theirs, theirs > 0 ? ours / theirs : 0.0);
  std::printf("  the listener alone (dispatcher replaced by one that closes): %.0f/s, ratio %.2f\n", alone,
              theirs > 0 ? alone / theirs : 0.0);

  // 3. Memory per idle proxied connection (SOCKS5 CONNECT to nginx, kept open).
  std::vector<int> idle;
  const long before = lunvo::testing::ResidentKiB();
  for (int i = 0; i < idleCount; ++i) {
    int fd = socks5Connect(proxyPort, webPort);
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = lunvo::testing::ResidentKiB();
  std::printf("idle proxied connections: %zu, %.1f KiB each (goal <= 16 KiB)\n", idle.size(),
              idle.empty() ? 0.0 : double(after - before) / double(idle.size()));
  for (int fd : idle) ::close(fd);
  std::filesystem::remove_all(dir);
  return 0;
}
