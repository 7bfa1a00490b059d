// Outbound throughput and CPU benchmark, one run (scripts/bench.sh outbound): 1 GiB from nginx
// on loopback
//   - through our Shadowsocks client against ss-server, and through ss-local against the same
//     server (aes-256-gcm and chacha20-ietf-poly1305): client CPU seconds per GiB (ours: this
//     process; ss-local: its own utime + stime) and throughput;
//   - through our SOCKS5 outbound via danted, and through curl's own SOCKS5 via the same danted
//     (throughput; curl's CPU from its rusage).
// The machine is shared, so the Shadowsocks pairs run in LUNVO_BENCH_ROUNDS rounds (default 3),
// ours and ss-local's alternately (which goes first swaps every round); the rows
// ratio/<method> compare the best round of each side (least CPU, most throughput) and give the
// load average at the end. CPU is also given as user and system seconds apart.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include "adapter/outbound/shadowsocks/shadowsocks.h"
#include "adapter/outbound/socks5/socks5.h"
#include "adapter/outbound/testing/roundtrip.h"
#include "testing/peers.h"

namespace lunvo::adapter::outbound {
namespace {

using outbound::testing::DaemonPort;
using outbound::testing::TempDir;
// One GiB serves as the size of the served file, the unit of the per-GiB figures and the threshold
// below which a transfer counts as short.
constexpr uint64_t kSize = uint64_t(1) << 30;

// CPU time in seconds. Two readings are subtracted to get the cost of the work between them.
struct Cpu {
  double user = 0, sys = 0;
  double total() const { return user + sys; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
};

Cpu fromRusage(const rusage& u) {
  return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6,
          double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6};
}

// Covers the threads of this process, so the runtime's I/O threads count as well as the benchmark
// thread. The proxy servers and nginx are separate processes and stay out of it.
Cpu cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return fromRusage(u);
}

// Reads the CPU time of another process from /proc/<pid>/stat, where user and system time are
// fields 14 and 15, counted in clock ticks.
Cpu cpuOfPid(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The command name in field 2 may itself hold spaces or parentheses, so splitting starts after
  // the last ')'. Skipping that and the space behind it lands on field 3, which is why the loop
  // counts from 3.
  auto close = s.rfind(')');
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> field;
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  // With 100 ticks per second, 250 ticks become 2.5 s, and a difference below 10 ms cannot be
  // seen.
  const double tck = double(sysconf(_SC_CLK_TCK));
  return {double(ut) / tck, double(st) / tck};
}

// A web server for the big file. The directory is declared before the process, so it is destroyed
// after it, and the files outlive the process object that uses them.
struct Nginx {
  TempDir dir;
  uint16_t port = 0;
  lunvo::testing::Process proc;
  Nginx() {
    port = DaemonPort();
    std::filesystem::create_directories(dir.path + "/www");
    // The comma expression first creates an empty file and then yields its path for resizing. The
    // file is extended without writing data, so on a file system with sparse files it takes almost
    // no disk space and reads as zeros.
    std::filesystem::resize_file((std::ofstream(dir.path + "/www/big").close(), dir.path + "/www/big"), kSize);
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before nginx starts. Running in the foreground without a master keeps nginx
    // a single process, and the temp paths keep its files inside the directory.
    std::ofstream(dir.path + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir.path << "/error.log;\npid "
        << dir.path << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n sendfile on;\n"
        << " client_body_temp_path " << dir.path << "/b;\n proxy_temp_path " << dir.path << "/p;\n fastcgi_temp_path "
        << dir.path << "/f;\n uwsgi_temp_path " << dir.path << "/u;\n scgi_temp_path " << dir.path << "/s;\n"
        << " server {\n  listen 127.0.0.1:" << port << ";\n  root " << dir.path << "/www;\n }\n}\n";
    // The limit ends nginx after ten minutes even if this process dies first. As one nginx serves
    // the whole run, the benchmarks together have to fit into that time.
    proc = lunvo::testing::Process({"timeout", "600", "nginx", "-p", dir.path, "-c", dir.path + "/nginx.conf"});
    lunvo::testing::WaitTcp(port);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

// Started on first use and then shared by the benchmarks until the process ends.
Nginx& nginx() {
  static Nginx n;
  return n;
}

// Sends the request and reads until the end; gives the body bytes (head excluded).
Task<Result<uint64_t>> fetch(NetConn& c) {
  // "Connection: close" makes the server end the stream after the body, and the read loop relies
  // on that to stop.
  const std::string req = "GET /big HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  if (auto w = co_await c.Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
  std::vector<std::byte> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await c.Read(buf);
    // An error ends the loop just as the end of the stream does. The bytes received so far are
    // returned, and report() marks a total below kSize as an error.
    if (!n || *n == 0) break;
    total += *n;
  }
  co_return total;
}

// Blocking download through a SOCKS5 proxy on loopback, used for ss-local. Only the port is taken
// from the target; the address sent to the proxy is fixed to 127.0.0.1.
uint64_t fetchBlocking(uint16_t socksPort, const std::string& target) {
  // A plain SOCKS5 client in this process (no authentication), then the same request.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), socksPort});
  // The greeting is version 5, one method offered, method 0 (no authentication). The answer to it
  // is two bytes: version and chosen method.
  uint8_t g[3] = {5, 1, 0}, r[10];
  asio::write(s, asio::buffer(g));
  asio::read(s, asio::buffer(r, 2));
  auto ep = asio::ip::make_address_v4("127.0.0.1").to_bytes();
  uint16_t port = uint16_t(std::stoi(target.substr(target.find(':') + 1)));
  // Version 5, CONNECT, reserved, IPv4 address type, the address, then the port with its high byte
  // first: port 8080 is sent as 31, 144.
  uint8_t req[10] = {5, 1, 0, 1, ep[0], ep[1], ep[2], ep[3], uint8_t(port >> 8), uint8_t(port)};
  asio::write(s, asio::buffer(req));
  // A reply with an IPv4 bound address is 10 bytes: 4 of header, 4 of address and 2 of port. They
  // must be consumed here or they would be counted with the HTTP response.
  asio::read(s, asio::buffer(r, 10));
  const std::string get = "GET /big HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(get));
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    // Added before the error check, since the end of the stream also arrives as an error code and
    // must not drop a count.
    total += n;
    if (ec) break;
  }
  return total;
}

// The best round of each side, per method.
struct Best {
  // Start values that any complete round beats. The two figures are kept apart, so the least CPU
  // and the highest throughput may come from different rounds.
  double cpu = std::numeric_limits<double>::infinity(), mibps = 0;
};
// Keyed by method and side, where true is our client and false is ss-local. It lives outside the
// benchmarks because the ratio rows read it after the rounds have run.
std::map<std::pair<std::string, bool>, Best>& bests() {
  static std::map<std::pair<std::string, bool>, Best> m;
  return m;
}

void report(benchmark::State& state, uint64_t bytes, double wall, Cpu cpu) {
  const double gib = double(bytes) / double(kSize);
  state.counters["MiB_per_s"] = double(bytes) / (1 << 20) / wall;
  state.counters["client_cpu_s_per_GiB"] = cpu.total() / gib;
  state.counters["user_s_per_GiB"] = cpu.user / gib;
  state.counters["sys_s_per_GiB"] = cpu.sys / gib;
  state.SetIterationTime(wall);
  if (bytes < kSize) state.SkipWithError("short transfer");
}

// Records a complete Shadowsocks round for the ratio rows.
void keepBest(const std::string& method, bool ours, uint64_t bytes, double wall, Cpu cpu) {
  // A cut-off transfer says nothing about a full one, and a total of 0 would divide by zero below.
  if (bytes < kSize) return;
  Best& b = bests()[{method, ours}];
  // Rounds costing 1.8, 1.5 and 1.7 s per GiB leave 1.5 here.
  b.cpu = std::min(b.cpu, cpu.total() / (double(bytes) / double(kSize)));
  b.mibps = std::max(b.mibps, double(bytes) / (1 << 20) / wall);
}

// The Shadowsocks server that both clients are measured against. The port has to be declared
// before the process, because members are initialised in that order and the command line uses the
// port.
struct SsServer {
  uint16_t port = DaemonPort();
  lunvo::testing::Process proc;
  explicit SsServer(const std::string& method)
      : proc({"timeout", "600", "ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "bench", "-m", method}) {
    lunvo::testing::WaitTcp(port);
  }
};

// Indexed by the benchmark argument. The loop in main() registers indexes 0 and 1, so a method
// added here needs that bound raised too.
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
    // Asking for the target above has already started nginx, so its start-up falls outside the
    // measured time. The dial itself is inside it.
    const Cpu c0 = cpuSelf();
    const auto t0 = std::chrono::steady_clock::now();
    auto c = RunSync(DefaultRuntime().executor(), a->DialContext(Context::Background(), m));
    // Read on the connection's own executor, as the engine's relay reads a source: waits for
    // the socket then need no hop to its strand and back.
    uint64_t got = c ? RunSync((*c)->GetExecutor(), fetch(**c)).value_or(0) : 0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Cpu cpu = cpuSelf() - c0;
    // A failed dial arrives here as 0 bytes, so the run is reported as a short transfer and left
    // out of the best rounds.
    report(state, got, wall, cpu);
    keepBest(method, true, got, wall, cpu);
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
  // A missing or unreadable pid file leaves the pid at 0. Going on would read the wrong /proc
  // entry, and kill() with 0 would signal our own process group.
  if (rc != 0 || pid <= 0) {
    state.SkipWithError("ss-local did not start");
    return;
  }
  for (auto _ : state) {
    const Cpu c0 = cpuOfPid(pid);
    const auto t0 = std::chrono::steady_clock::now();
    // Only the CPU of ss-local is charged to this side. What this process spends on reading the
    // body is not in the figure, while for our own client the reading is included.
    uint64_t got = fetchBlocking(local, nginx().target());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Cpu cpu = cpuOfPid(pid) - c0;
    report(state, got, wall, cpu);
    keepBest(method, false, got, wall, cpu);
  }
  ::kill(pid, SIGTERM);
}

// A SOCKS5 server without authentication, listening on loopback and connecting out from loopback,
// where nginx listens. Its configuration is written out before the process starts, as for nginx.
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

// Same measurement as for Shadowsocks, but without keeping a best round: these rows are meant to
// be read next to curl's, with no ratio computed.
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
    const Cpu c0 = cpuSelf();
    const auto t0 = std::chrono::steady_clock::now();
    auto c = RunSync(DefaultRuntime().executor(), a->DialContext(Context::Background(), m));
    uint64_t got = c ? RunSync((*c)->GetExecutor(), fetch(**c)).value_or(0) : 0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, got, wall, cpuSelf() - c0);
  }
}

void BM_CurlSocks5ViaDanted(benchmark::State& state) {
  Danted d;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    rusage before{}, after{};
    // RUSAGE_CHILDREN counts only children that have ended and been waited for. The shell and curl
    // are included once system() returns, while the servers still running add nothing to the
    // difference.
    getrusage(RUSAGE_CHILDREN, &before);
    int rc = std::system(("curl -s -o /dev/null --socks5 127.0.0.1:" + std::to_string(d.port) + " http://" +
                          nginx().target() + "/big")
                             .c_str());
    getrusage(RUSAGE_CHILDREN, &after);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The body goes to /dev/null and is not counted here. Exit code 0 stands for the full size,
    // since curl fails when the body is shorter than the announced length.
    report(state, rc == 0 ? kSize : 0, wall, fromRusage(after) - fromRusage(before));
  }
}

// Ours against ss-local for one method, best round against best round.
void ratio(benchmark::State& state, const std::string& method) {
  // No work is measured here, but the loop has to run for the row to be valid, and manual time
  // needs a value, so a token nanosecond is given.
  for (auto _ : state) state.SetIterationTime(1e-9);
  const auto ours = bests().find({method, true});
  const auto theirs = bests().find({method, false});
  // Happens when a filter leaves out one side, or when its rounds were all short.
  if (ours == bests().end() || theirs == bests().end()) {
    state.SkipWithError("a side has no complete round");
    return;
  }
  // Below 1 means our client needs less CPU: 1.5 s against 2.0 s gives 0.75. For the throughput
  // ratio next to it, above 1 is the better result.
  state.counters["cpu_ours_over_ss_local"] = ours->second.cpu / theirs->second.cpu;
  state.counters["throughput_ours_over_ss_local"] = ours->second.mibps / theirs->second.mibps;
  state.counters["best_cpu_s_per_GiB_ours"] = ours->second.cpu;
  state.counters["best_cpu_s_per_GiB_ss_local"] = theirs->second.cpu;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["loadavg_1min"] = load[0];
}

}  // namespace
}  // namespace lunvo::adapter::outbound

// Registers the rounds first and the ratio rows after them, because benchmarks run in the order of
// registration and the ratios read what the rounds have stored.
int main(int argc, char** argv) {
  using namespace lunvo::adapter::outbound;
  const char* env = std::getenv("LUNVO_BENCH_ROUNDS");
  // Unset means 3 rounds. Text that is not a number, zero or a negative value ends up as 1.
  const int rounds = env ? std::max(1, std::atoi(env)) : 3;
  // A negative argument registers the benchmark without one, as the SOCKS5 rows need.
  auto add = [](const std::string& name, void (*fn)(benchmark::State&), int64_t arg) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
    if (arg >= 0) b->Arg(arg);
    // One iteration, since each is already a whole 1 GiB transfer. The library would otherwise
    // repeat it to reach its minimum time.
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  };
  for (int r = 0; r < rounds; ++r) {
    for (int64_t m = 0; m < 2; ++m) {
      const std::string round = "/round:" + std::to_string(r + 1);
      // Rounds 1, 3 and so on start with our client, the others with ss-local, so a drift in
      // machine load does not always hit the same side.
      if (r % 2 == 0) {
        add("BM_OurShadowsocks" + round, BM_OurShadowsocks, m);
        add("BM_SsLocal" + round, BM_SsLocal, m);
      } else {
        add("BM_SsLocal" + round, BM_SsLocal, m);
        add("BM_OurShadowsocks" + round, BM_OurShadowsocks, m);
      }
    }
  }
  for (const char* m : kMethods) {
    benchmark::RegisterBenchmark((std::string("ratio/") + m).c_str(), ratio, std::string(m))->Iterations(1)->UseManualTime();
  }
  add("BM_OurSocks5ViaDanted", BM_OurSocks5ViaDanted, -1);
  add("BM_CurlSocks5ViaDanted", BM_CurlSocks5ViaDanted, -1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
