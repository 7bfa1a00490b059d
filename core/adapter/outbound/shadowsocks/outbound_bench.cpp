// Outbound throughput and CPU benchmark, one run (scripts/bench-outbound.sh): 1 GiB from nginx
// on loopback
//   - through our Shadowsocks client against ss-server, and through ss-local against the same
//     server (aes-256-gcm and chacha20-ietf-poly1305): client CPU seconds per GiB (ours: this
//     process; ss-local: its own utime + stime) and throughput;
//   - through our SOCKS5 outbound via danted, and through curl's own SOCKS5 via the same danted
//     (throughput; curl's CPU from its rusage).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "adapter/outbound/shadowsocks/shadowsocks.h"
#include "adapter/outbound/socks5/socks5.h"
#include "adapter/outbound/testing/roundtrip.h"
#include "testing/peers.h"

namespace lunvo::adapter::outbound {
namespace {

using outbound::testing::DaemonPort;
using outbound::testing::TempDir;
constexpr uint64_t kSize = uint64_t(1) << 30;

double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpuOfPid(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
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

struct Nginx {
  TempDir dir;
  uint16_t port = 0;
  lunvo::testing::Process proc;
  Nginx() {
    port = DaemonPort();
    std::filesystem::create_directories(dir.path + "/www");
    std::filesystem::resize_file((std::ofstream(dir.path + "/www/big").close(), dir.path + "/www/big"), kSize);
    std::ofstream(dir.path + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir.path << "/error.log;\npid "
        << dir.path << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n sendfile on;\n"
        << " client_body_temp_path " << dir.path << "/b;\n proxy_temp_path " << dir.path << "/p;\n fastcgi_temp_path "
        << dir.path << "/f;\n uwsgi_temp_path " << dir.path << "/u;\n scgi_temp_path " << dir.path << "/s;\n"
        << " server {\n  listen 127.0.0.1:" << port << ";\n  root " << dir.path << "/www;\n }\n}\n";
    proc = lunvo::testing::Process({"timeout", "600", "nginx", "-p", dir.path, "-c", dir.path + "/nginx.conf"});
    lunvo::testing::WaitTcp(port);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

Nginx& nginx() {
  static Nginx n;
  return n;
}

// Sends the request and reads until the end; gives the body bytes (head excluded).
Task<Result<uint64_t>> fetch(NetConn& c) {
  const std::string req = "GET /big HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  if (auto w = co_await c.Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
  std::vector<std::byte> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  co_return total;
}

uint64_t fetchBlocking(uint16_t socksPort, const std::string& target) {
  // A plain SOCKS5 client in this process (no authentication), then the same request.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), socksPort});
  uint8_t g[3] = {5, 1, 0}, r[10];
  asio::write(s, asio::buffer(g));
  asio::read(s, asio::buffer(r, 2));
  auto ep = asio::ip::make_address_v4("127.0.0.1").to_bytes();
  uint16_t port = uint16_t(std::stoi(target.substr(target.find(':') + 1)));
  uint8_t req[10] = {5, 1, 0, 1, ep[0], ep[1], ep[2], ep[3], uint8_t(port >> 8), uint8_t(port)};
  asio::write(s, asio::buffer(req));
  asio::read(s, asio::buffer(r, 10));
  const std::string get = "GET /big HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(get));
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    total += n;
    if (ec) break;
  }
  return total;
}

void report(benchmark::State& state, uint64_t bytes, double wall, double cpu) {
  state.counters["MiB_per_s"] = double(bytes) / (1 << 20) / wall;
  state.counters["client_cpu_s_per_GiB"] = cpu / (double(bytes) / double(kSize));
  state.SetIterationTime(wall);
  if (bytes < kSize) state.SkipWithError("short transfer");
}

struct SsServer {
  uint16_t port = DaemonPort();
  lunvo::testing::Process proc;
  explicit SsServer(const std::string& method)
      : proc({"timeout", "600", "ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "bench", "-m", method}) {
    lunvo::testing::WaitTcp(port);
  }
};

const char* kMethods[] = {"aes-256-gcm", "chacha20-ietf-poly1305"};

void BM_OurShadowsocks(benchmark::State& state) {
  const std::string method = kMethods[state.range(0)];
  state.SetLabel(method);
  SsServer server(method);
  ShadowSocksOption o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = server.port;
  o.Password = "bench";
  o.Cipher = method;
  auto a = *NewShadowSocks(o);
  for (auto _ : state) {
    auto m = std::make_shared<constant::Metadata>();
    (void)m->SetRemoteAddress(nginx().target());
    const double c0 = cpuSelf();
    const auto t0 = std::chrono::steady_clock::now();
    auto c = RunSync(DefaultRuntime().executor(), a->DialContext(Context::Background(), m));
    uint64_t got = c ? RunSync(DefaultRuntime().executor(), fetch(**c)).value_or(0) : 0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, got, wall, cpuSelf() - c0);
  }
}

void BM_SsLocal(benchmark::State& state) {
  const std::string method = kMethods[state.range(0)];
  state.SetLabel(method);
  SsServer server(method);
  TempDir dir;
  const uint16_t local = DaemonPort();
  const std::string pidFile = dir.path + "/ss-local.pid";
  // Daemonised with a pid file, so its own CPU time can be read and it is ended by its id.
  int rc = std::system(("ss-local -s 127.0.0.1 -p " + std::to_string(server.port) + " -l " + std::to_string(local) +
                        " -b 127.0.0.1 -k bench -m " + method + " -f " + pidFile + " >/dev/null 2>&1")
                           .c_str());
  lunvo::testing::WaitTcp(local);
  int pid = 0;
  std::ifstream(pidFile) >> pid;
  if (rc != 0 || pid <= 0) {
    state.SkipWithError("ss-local did not start");
    return;
  }
  for (auto _ : state) {
    const double c0 = cpuOfPid(pid);
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t got = fetchBlocking(local, nginx().target());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, got, wall, cpuOfPid(pid) - c0);
  }
  ::kill(pid, SIGTERM);
}

struct Danted {
  TempDir dir;
  uint16_t port = DaemonPort();
  lunvo::testing::Process proc;
  Danted() {
    std::ofstream(dir.path + "/d.conf") << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << port
                                        << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                        << "user.privileged: root\nuser.unprivileged: nobody\n"
                                        << "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                        << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    proc = lunvo::testing::Process({"timeout", "600", "danted", "-f", dir.path + "/d.conf", "-p", dir.path + "/pid", "-N", "1"});
    lunvo::testing::WaitTcp(port);
  }
};

void BM_OurSocks5ViaDanted(benchmark::State& state) {
  Danted d;
  Socks5Option o;
  o.Name = "bench";
  o.Server = "127.0.0.1";
  o.Port = d.port;
  auto a = *NewSocks5(o);
  for (auto _ : state) {
    auto m = std::make_shared<constant::Metadata>();
    (void)m->SetRemoteAddress(nginx().target());
    const double c0 = cpuSelf();
    const auto t0 = std::chrono::steady_clock::now();
    auto c = RunSync(DefaultRuntime().executor(), a->DialContext(Context::Background(), m));
    uint64_t got = c ? RunSync(DefaultRuntime().executor(), fetch(**c)).value_or(0) : 0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, got, wall, cpuSelf() - c0);
  }
}

void BM_CurlSocks5ViaDanted(benchmark::State& state) {
  Danted d;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    int rc = std::system(("curl -s -o /dev/null --socks5 127.0.0.1:" + std::to_string(d.port) + " http://" +
                          nginx().target() + "/big")
                             .c_str());
    getrusage(RUSAGE_CHILDREN, &after);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto secs = [](const rusage& u) {
      return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    report(state, rc == 0 ? kSize : 0, wall, secs(after) - secs(before));
  }
}

BENCHMARK(BM_OurShadowsocks)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SsLocal)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_OurSocks5ViaDanted)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CurlSocks5ViaDanted)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace lunvo::adapter::outbound

BENCHMARK_MAIN();
