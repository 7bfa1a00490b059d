// Client cost of the VMess and Trojan transports against v2ray's own client, same server, same
// run: a v2ray server on loopback relays a download of LUNVO_BENCH_BYTES (default 1 GiB) from a
// local source; each benchmark reads it once through one client and reports the client's CPU
// seconds per GiB and its throughput. Our client's CPU is this process's; v2ray's client is a
// second v2ray process (SOCKS inbound) whose CPU is read from /proc.
// The machine is shared, so one download each says little: the pairs run in LUNVO_BENCH_ROUNDS
// rounds (default 3), ours and v2ray's alternately (which goes first swaps every round), and
// the rows ratio/<road> compare the best round of each side (least CPU, most throughput) and
// give the load average at the end.
//   scripts/bench.sh transport

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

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

// The best round of each side, per road.
struct Best {
  double cpu = std::numeric_limits<double>::infinity(), user = 0, sys = 0, mibps = 0;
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
  for (auto _ : state) {
    const Cpu cpu0 = ours ? selfCpu() : procCpu(v2);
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
    Best& b = bests()[{kind, client}];
    if (cpu.total() / gib < b.cpu) b = {cpu.total() / gib, cpu.user / gib, cpu.sys / gib, std::max(b.mibps, mibps)};
    b.mibps = std::max(b.mibps, mibps);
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
  state.counters["cpu_ours_over_v2ray"] = ours->second.cpu / theirs->second.cpu;
  state.counters["throughput_ours_over_v2ray"] = ours->second.mibps / theirs->second.mibps;
  state.counters["best_cpu_s_per_GiB_ours"] = ours->second.cpu;
  state.counters["best_cpu_s_per_GiB_v2ray"] = theirs->second.cpu;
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
