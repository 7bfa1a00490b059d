// Client cost of the VMess and Trojan transports against v2ray's own client, same server, same
// run: a v2ray server on loopback relays a download of LUNVO_BENCH_BYTES (default 1 GiB) from a
// local source; each benchmark reads it once through one client and reports the client's CPU
// seconds per GiB and its throughput. Our client's CPU is this process's; v2ray's client is a
// second v2ray process (SOCKS inbound) whose CPU is read from /proc.
// The server's side is measured too, for every download: its CPU seconds per GiB, the average
// size of its write calls (wchar over syscw of /proc/<pid>/io) and of the data segments its
// socket towards the client sent (bytes_sent over data_segs_out, sampled from `ss -ti` while
// the download runs), since how a client reads shapes how the server writes. The server's CPU
// comes as user and system seconds too, and with the share of its socket's busy time that the
// client's receive window held it back (rwnd_limited over busy): on loopback a segment's delivery
// (and the ACK it draws) is charged to whichever side starts the transmission, the server's
// write while the window is open, the client's window update while the server waits on it, and
// a waiting server's writes pile up into large segments.
// The machine is shared, so one download each says little: the pairs run in LUNVO_BENCH_ROUNDS
// rounds (default 3), ours and v2ray's alternately (which goes first swaps every round), and
// the rows ratio/<road> compare the best round of each side (least CPU, most throughput), the
// means over the rounds, and give the load average at the end.
//   scripts/bench.sh transport     every road
//   scripts/bench.sh vmessws       VMess over WebSocket only

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "adapter/outbound/trojan/trojan.h"
#include "adapter/outbound/vmess/vmess.h"
#include "common/base/socket_conn.h"
#include "common/net/read_full.h"
#include "component/tls/tls_testing.h"
#include "testing/peers.h"
#include "transport/trojan/trojan.h"
#include "transport/tls/tls.h"
#include "transport/vmess/vmess_client.h"
#include "transport/ws/ws_client.h"

using namespace lunvo;
using namespace lunvo::transport;

namespace {

constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kPassword = "bench-password";

uint64_t totalBytes() {
  if (const char* e = std::getenv("LUNVO_BENCH_BYTES")) return std::stoull(e);
  return 1ull << 30;
}

// User and system CPU seconds, apart: the system share (the loopback TCP stack, wake-ups)
// moves with the machine's load far more than the user share does.
struct Cpu {
  double user = 0, sys = 0;
  double total() const { return user + sys; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
};

Cpu selfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6,
          double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6};
}

// utime and stime of pid (all its threads), in seconds.
Cpu procCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto close = s.rfind(')');
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) {
      st = std::stod(field);
      break;
    }
  }
  const double tck = double(sysconf(_SC_CLK_TCK));
  return {ut / tck, st / tck};
}

// Bytes written and write calls of pid (all its threads), from /proc/<pid>/io.
struct WriteCalls {
  uint64_t bytes = 0, calls = 0;
};
WriteCalls procWrites(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/io");
  WriteCalls w;
  std::string key;
  uint64_t v = 0;
  while (f >> key >> v) {
    if (key == "wchar:") w.bytes = v;
    if (key == "syscw:") w.calls = v;
  }
  return w;
}

// Data bytes and data segments sent by the sockets whose local port is port, sampled with
// `ss -ti` every 50 ms while a download runs; the sample with the most bytes is kept (the last
// one before the socket closes: the final tens of milliseconds may be missed, which leaves the
// average as it is).
class SegmentSampler {
public:
  explicit SegmentSampler(uint16_t port)
      : th_([this, port] {
          while (!stop_) {
            sample(port);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          sample(port);
        }) {}
  ~SegmentSampler() { stop(); }
  // Average data segment size in bytes (0 when no sample saw the socket).
  double stop() {
    if (th_.joinable()) {
      stop_ = true;
      th_.join();
    }
    return segs_ ? double(bytes_) / double(segs_) : 0;
  }
  // Percent of the socket's busy time the peer's receive window limited it (after stop).
  double rwndLimitedPercent() const { return busy_ms_ ? 100.0 * double(rwnd_ms_) / double(busy_ms_) : 0; }

private:
  void sample(uint16_t port) {
    const std::string cmd = fmt::format(
        "ss -tinH state established state fin-wait-1 state fin-wait-2 state close-wait state last-ack "
        "'( sport = :{} )' 2>/dev/null",
        port);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return;
    std::string out;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
    ::pclose(p);
    // Each socket's figures follow its address line; bytes_sent comes before data_segs_out.
    std::istringstream in(out);
    // busy: and rwnd_limited: (absent when zero) follow data_segs_out, each ends in "ms".
    uint64_t bytes = 0;
    bool kept = false;
    for (std::string tok; in >> tok;) {
      if (tok.starts_with("bytes_sent:")) {
        bytes = std::stoull(tok.substr(11));
        kept = false;
      }
      if (tok.starts_with("data_segs_out:") && bytes > bytes_) {
        bytes_ = bytes;
        segs_ = std::stoull(tok.substr(14));
        kept = true;
        busy_ms_ = rwnd_ms_ = 0;
      }
      if (kept && tok.starts_with("busy:")) busy_ms_ = std::strtoull(tok.c_str() + 5, nullptr, 10);
      if (kept && tok.starts_with("rwnd_limited:")) rwnd_ms_ = std::strtoull(tok.c_str() + 13, nullptr, 10);
    }
  }
  std::atomic<bool> stop_{false};
  uint64_t bytes_ = 0, segs_ = 0, busy_ms_ = 0, rwnd_ms_ = 0;
  std::thread th_;
};

pid_t childPid(pid_t timeout_pid) {
  // The peers run under `timeout`; the program is its only child.
  std::ifstream f("/proc/" + std::to_string(timeout_pid) + "/task/" + std::to_string(timeout_pid) + "/children");
  pid_t c = 0;
  f >> c;
  return c ? c : timeout_pid;
}

struct Rig {
  std::string dir;
  uint16_t source = 0, vmess_tcp = 0, vmess_ws = 0, trojan_tls = 0;
  uint16_t client_vmess_tcp = 0, client_vmess_ws = 0, client_trojan = 0;
  lunvo::testing::Process source_proc, server, client;
  pid_t client_pid = 0;
  bool ok = false;
};

Rig& rig() {
  // Owned by a static so the peers (server, client, source) are stopped when the program
  // exits; a leaked rig left them running after every benchmark run.
  static std::unique_ptr<Rig> r = [] {
    auto r = std::make_unique<Rig>();
    r->dir = (std::filesystem::temp_directory_path() / ("lunvo-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(r->dir);
    auto port = [] { return lunvo::testing::FreePort(false); };
    r->source = port();
    r->vmess_tcp = port();
    r->vmess_ws = port();
    r->trojan_tls = port();
    r->client_vmess_tcp = port();
    r->client_vmess_ws = port();
    r->client_trojan = port();
    r->source_proc = lunvo::testing::Process(
        {"socat", "TCP-LISTEN:" + std::to_string(r->source) + ",bind=127.0.0.1,reuseaddr,fork",
         "SYSTEM:head -c " + std::to_string(totalBytes()) + " /dev/zero"});
    auto cert = component::tls::tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}});
    std::ofstream(r->dir + "/cert.pem") << cert.cert_pem;
    std::ofstream(r->dir + "/key.pem") << cert.key_pem;
    const std::string server = fmt::format(
        R"({{"log":{{"loglevel":"none"}},"inbounds":[)"
        R"({{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}}}},)"
        R"({{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}},"streamSettings":{{"network":"ws","wsSettings":{{"path":"/ws"}}}}}},)"
        R"({{"listen":"127.0.0.1","port":{},"protocol":"trojan","settings":{{"clients":[{{"password":"{}"}}]}},"streamSettings":{{"security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}}}}}}],)"
        R"("outbounds":[{{"protocol":"freedom"}}]}})",
        r->vmess_tcp, kUuid, r->vmess_ws, kUuid, r->trojan_tls, kPassword, r->dir + "/cert.pem", r->dir + "/key.pem");
    std::ofstream(r->dir + "/server.json") << server;
    auto socksIn = [](uint16_t p, const char* tag) {
      return fmt::format(R"({{"listen":"127.0.0.1","port":{},"protocol":"socks","tag":"{}"}})", p, tag);
    };
    const std::string client = fmt::format(
        R"({{"log":{{"loglevel":"none"}},"inbounds":[{},{},{}],"outbounds":[)"
        R"({{"tag":"vt","protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","alterId":0,"security":"aes-128-gcm"}}]}}]}}}},)"
        R"({{"tag":"vw","protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","alterId":0,"security":"aes-128-gcm"}}]}}]}},"streamSettings":{{"network":"ws","wsSettings":{{"path":"/ws"}}}}}},)"
        R"({{"tag":"tr","protocol":"trojan","settings":{{"servers":[{{"address":"127.0.0.1","port":{},"password":"{}"}}]}},"streamSettings":{{"security":"tls","tlsSettings":{{"allowInsecure":true,"serverName":"localhost"}}}}}}],)"
        R"("routing":{{"rules":[{{"type":"field","inboundTag":["it"],"outboundTag":"vt"}},{{"type":"field","inboundTag":["iw"],"outboundTag":"vw"}},{{"type":"field","inboundTag":["ir"],"outboundTag":"tr"}}]}}}})",
        socksIn(r->client_vmess_tcp, "it"), socksIn(r->client_vmess_ws, "iw"), socksIn(r->client_trojan, "ir"),
        r->vmess_tcp, kUuid, r->vmess_ws, kUuid, r->trojan_tls, kPassword);
    std::ofstream(r->dir + "/client.json") << client;
    r->server = lunvo::testing::Process({"timeout", "3600", "v2ray", "-config", r->dir + "/server.json"});
    r->client = lunvo::testing::Process({"timeout", "3600", "v2ray", "-config", r->dir + "/client.json"});
    r->ok = lunvo::testing::WaitTcp(r->source) && lunvo::testing::WaitTcp(r->vmess_tcp) &&
            lunvo::testing::WaitTcp(r->trojan_tls) && lunvo::testing::WaitTcp(r->client_trojan);
    return r;
  }();
  return *r;
}

Runtime& runtime() {
  static Runtime rt{4};
  return rt;
}

Task<Result<uint64_t>> drain(NetConn& c) {
  std::vector<std::byte> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      if (n.error().Is(errors::EOF_())) co_return total;
      co_return std::unexpected(n.error());
    }
    total += *n;
  }
}

NetConnPtr tcp(uint16_t port) {
  asio::ip::tcp::socket s(runtime().io());
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return std::make_unique<TcpConn>(std::move(s));
}

Addr sourceAddr() { return Addr::Socks("127.0.0.1", rig().source); }

enum class Kind { kVmessTcp, kVmessWs, kTrojanTls };

Task<Result<NetConnPtr>> ourClient(Kind k) {
  if (k == Kind::kTrojanTls) {
    tls::TLSConfig tc;
    tc.Host = "localhost";
    tc.SkipCertVerify = true;
    auto t = co_await tls::StreamTLSConn(Context::Background(), tcp(rig().trojan_tls), tc);
    if (!t) co_return std::unexpected(t.error());
    auto a = trojan::SocksAddr(sourceAddr());
    if (auto h = co_await trojan::WriteHeader(**t, trojan::Key(kPassword), trojan::kCommandTCP, *a); !h) {
      co_return std::unexpected(h.error());
    }
    co_return std::move(*t);
  }
  NetConnPtr c = tcp(k == Kind::kVmessTcp ? rig().vmess_tcp : rig().vmess_ws);
  if (k == Kind::kVmessWs) {
    ws::WebsocketConfig ws;
    ws.Host = "127.0.0.1";
    ws.Path = "/ws";
    auto w = co_await ws::StreamWebsocketConn(Context::Background(), std::move(c), ws);
    if (!w) co_return std::unexpected(w.error());
    c = std::move(*w);
  }
  auto req = vmess::NewRequest(vmess::Security::kAes128Gcm, vmess::kCmdTCP, sourceAddr());
  auto conn = std::make_unique<vmess::VmessConn>(std::move(c), vmess::User{*vmess::ParseUUID(kUuid), 0}, *req);
  if (auto w = co_await conn->Write({}); !w) co_return std::unexpected(w.error());
  co_return NetConnPtr(std::move(conn));
}

// A SOCKS5 CONNECT through v2ray's client to the source.
Task<Result<NetConnPtr>> v2rayClient(Kind k) {
  const uint16_t p = k == Kind::kVmessTcp ? rig().client_vmess_tcp : k == Kind::kVmessWs ? rig().client_vmess_ws : rig().client_trojan;
  NetConnPtr c = tcp(p);
  const std::array<uint8_t, 13> hello{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, uint8_t(rig().source >> 8), uint8_t(rig().source)};
  if (auto w = co_await c->Write(std::as_bytes(std::span(hello))); !w) co_return std::unexpected(w.error());
  std::array<std::byte, 12> reply{};
  if (auto r = co_await common::net::ReadFull(*c, reply); !r) co_return std::unexpected(r.error());
  if (reply[1] != std::byte{0} || reply[3] != std::byte{0}) co_return std::unexpected(Error::New("socks refused"));
  // v2ray's Trojan client sends its request only together with the first payload byte; the
  // source ignores what it receives.
  const std::array<std::byte, 1> nudge{std::byte{'x'}};
  if (k == Kind::kTrojanTls) {
    if (auto w = co_await c->Write(nudge); !w) co_return std::unexpected(w.error());
  }
  co_return c;
}

// The same download through the engine's outbound adapters (option maps in, the adapter's dial
// out), so the adapter frame's layers are measured too.
Task<Result<NetConnPtr>> adapterClient(Kind k) {
  namespace ob = adapter::outbound;
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = *IpAddr::Parse("127.0.0.1");
  m->DstPort = rig().source;
  ob::ProxyAdapterPtr a;
  if (k == Kind::kTrojanTls) {
    ob::TrojanOption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = rig().trojan_tls;
    o.Password = std::string(kPassword);
    o.SNI = "localhost";
    o.SkipCertVerify = true;
    auto t = ob::NewTrojan(o);
    if (!t) co_return std::unexpected(t.error());
    a = std::move(*t);
  } else {
    ob::VmessOption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = k == Kind::kVmessTcp ? rig().vmess_tcp : rig().vmess_ws;
    o.UUID = std::string(kUuid);
    o.Cipher = "aes-128-gcm";
    if (k == Kind::kVmessWs) {
      o.Network = "ws";
      o.WSOpts.Path = "/ws";
    }
    auto v = ob::NewVmess(o);
    if (!v) co_return std::unexpected(v.error());
    a = std::move(*v);
  }
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) co_return std::unexpected(c.error());
  co_return NetConnPtr(std::move(*c));
}

enum class Client { kOurs, kV2ray, kAdapter };

// The best round of each side, per road, and the sums for the means.
struct Best {
  double cpu = std::numeric_limits<double>::infinity(), user = 0, sys = 0, mibps = 0;
  double server_cpu = std::numeric_limits<double>::infinity();
  int rounds = 0;
  double sum_mibps = 0, sum_cpu = 0, sum_server_cpu = 0, sum_write = 0, sum_segment = 0;
  double sum_server_sys = 0, sum_rwnd = 0;
};
std::map<std::pair<Kind, Client>, Best>& bests() {
  static std::map<std::pair<Kind, Client>, Best> m;
  return m;
}

void run(benchmark::State& state, Kind kind, Client client) {
  const bool ours = client != Client::kV2ray;
  if (!rig().ok) {
    state.SkipWithError("v2ray, socat or the source could not be started");
    return;
  }
  const pid_t v2 = childPid(rig().client.Pid());
  const pid_t server = childPid(rig().server.Pid());
  const uint16_t server_port = kind == Kind::kVmessTcp ? rig().vmess_tcp : kind == Kind::kVmessWs ? rig().vmess_ws : rig().trojan_tls;
  for (auto _ : state) {
    const Cpu cpu0 = ours ? selfCpu() : procCpu(v2);
    const Cpu server0 = procCpu(server);
    const WriteCalls writes0 = procWrites(server);
    SegmentSampler segments(server_port);
    const auto t0 = std::chrono::steady_clock::now();
    auto conn = RunSync(runtime().executor(), client == Client::kOurs      ? ourClient(kind)
                                              : client == Client::kAdapter ? adapterClient(kind)
                                                                           : v2rayClient(kind));
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      return;
    }
    // Drained on the connection's own executor, as the engine's relay reads a source.
    auto n = RunSync((*conn)->GetExecutor(), drain(**conn));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Cpu cpu = (ours ? selfCpu() : procCpu(v2)) - cpu0;
    const Cpu server_cpu = procCpu(server) - server0;
    const WriteCalls writes = procWrites(server);
    const double segment = segments.stop();
    const double write = writes.calls > writes0.calls ? double(writes.bytes - writes0.bytes) / double(writes.calls - writes0.calls) : 0;
    if (!n || *n != totalBytes()) {
      const std::string why = n ? fmt::format("short transfer: {} of {} bytes", *n, totalBytes()) : n.error().message();
      state.SkipWithError(why.c_str());
      return;
    }
    const double gib = double(*n) / double(1ull << 30);
    const double mibps = double(*n) / (1 << 20) / secs;
    state.SetIterationTime(secs);
    state.counters["client_cpu_s_per_GiB"] = cpu.total() / gib;
    state.counters["user_s_per_GiB"] = cpu.user / gib;
    state.counters["sys_s_per_GiB"] = cpu.sys / gib;
    state.counters["MiB_per_s"] = mibps;
    state.counters["server_cpu_s_per_GiB"] = server_cpu.total() / gib;
    state.counters["server_user_s_per_GiB"] = server_cpu.user / gib;
    state.counters["server_sys_s_per_GiB"] = server_cpu.sys / gib;
    state.counters["server_rwnd_limited_pct"] = segments.rwndLimitedPercent();
    state.counters["server_write_B"] = write;
    state.counters["server_segment_B"] = segment;
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["loadavg_1min"] = load[0];
    Best& b = bests()[{kind, client}];
    if (cpu.total() / gib < b.cpu) {
      b.cpu = cpu.total() / gib;
      b.user = cpu.user / gib;
      b.sys = cpu.sys / gib;
    }
    b.mibps = std::max(b.mibps, mibps);
    b.server_cpu = std::min(b.server_cpu, server_cpu.total() / gib);
    ++b.rounds;
    b.sum_mibps += mibps;
    b.sum_cpu += cpu.total() / gib;
    b.sum_server_cpu += server_cpu.total() / gib;
    b.sum_write += write;
    b.sum_segment += segment;
    b.sum_server_sys += server_cpu.sys / gib;
    b.sum_rwnd += segments.rwndLimitedPercent();
  }
}

// Ours against v2ray's client on one road, best round against best round.
void ratio(benchmark::State& state, Kind kind) {
  for (auto _ : state) state.SetIterationTime(1e-9);
  const auto ours = bests().find({kind, Client::kOurs});
  const auto theirs = bests().find({kind, Client::kV2ray});
  if (ours == bests().end() || theirs == bests().end()) {
    state.SkipWithError("a side has no complete round");
    return;
  }
  const Best& o = ours->second;
  const Best& t = theirs->second;
  state.counters["cpu_ours_over_v2ray"] = o.cpu / t.cpu;
  state.counters["throughput_ours_over_v2ray"] = o.mibps / t.mibps;
  state.counters["mean_throughput_ours_over_v2ray"] = (o.sum_mibps / o.rounds) / (t.sum_mibps / t.rounds);
  state.counters["server_cpu_ours_over_v2ray"] = o.server_cpu / t.server_cpu;
  state.counters["best_MiB_per_s_ours"] = o.mibps;
  state.counters["best_MiB_per_s_v2ray"] = t.mibps;
  state.counters["best_cpu_s_per_GiB_ours"] = o.cpu;
  state.counters["best_cpu_s_per_GiB_v2ray"] = t.cpu;
  state.counters["best_server_cpu_s_per_GiB_ours"] = o.server_cpu;
  state.counters["best_server_cpu_s_per_GiB_v2ray"] = t.server_cpu;
  state.counters["mean_server_write_B_ours"] = o.sum_write / o.rounds;
  state.counters["mean_server_write_B_v2ray"] = t.sum_write / t.rounds;
  state.counters["mean_server_segment_B_ours"] = o.sum_segment / o.rounds;
  state.counters["mean_server_segment_B_v2ray"] = t.sum_segment / t.rounds;
  state.counters["mean_server_sys_s_per_GiB_ours"] = o.sum_server_sys / o.rounds;
  state.counters["mean_server_sys_s_per_GiB_v2ray"] = t.sum_server_sys / t.rounds;
  state.counters["mean_server_rwnd_limited_pct_ours"] = o.sum_rwnd / o.rounds;
  state.counters["mean_server_rwnd_limited_pct_v2ray"] = t.sum_rwnd / t.rounds;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["loadavg_1min"] = load[0];
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("LUNVO_BENCH_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 3;
  struct Road {
    const char* name;
    Kind kind;
  };
  const Road roads[] = {{"vmess_tcp", Kind::kVmessTcp}, {"vmess_ws", Kind::kVmessWs}, {"trojan_tls", Kind::kTrojanTls}};
  auto add = [](const std::string& name, Kind k, Client c) {
    benchmark::RegisterBenchmark(name.c_str(), run, k, c)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  for (int r = 0; r < rounds; ++r) {
    for (const Road& road : roads) {
      const std::string base = fmt::format("{}/round:{}/", road.name, r + 1);
      if (r % 2 == 0) {
        add(base + "ours", road.kind, Client::kOurs);
        add(base + "v2ray", road.kind, Client::kV2ray);
      } else {
        add(base + "v2ray", road.kind, Client::kV2ray);
        add(base + "ours", road.kind, Client::kOurs);
      }
    }
  }
  // The same download through the engine's outbound adapters, once each.
  for (const Road& road : roads) add(fmt::format("{}/adapter", road.name), road.kind, Client::kAdapter);
  for (const Road& road : roads) {
    benchmark::RegisterBenchmark(fmt::format("ratio/{}", road.name).c_str(), ratio, road.kind)
        ->Iterations(1)
        ->UseManualTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
