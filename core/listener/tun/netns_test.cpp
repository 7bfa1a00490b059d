// The TUN inbound on a real adapter, in two network namespaces made by the test: the client
// namespace runs the engine (testdata/netns_runner.cpp) with auto-route; the peer namespace,
// behind a veth pair, runs nginx and dnsmasq. Nothing leaves the two namespaces, every
// process and both namespaces are removed on every way out, and every wait is bounded.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "common/base/netip.h"
#include "common/base/testing/testing.h"
#include "listener/tun/listener.h"
#include "tunnel/tunnel.h"

namespace {

using lunvo::IpAddr;
using lunvo::Prefix;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Output {
  int code = -1;
  std::string out;
};

// Runs a program (no shell) bounded to 20 s; stdout and stderr together, or stdout alone.
Output run(std::vector<std::string> args, bool withStderr = true) {
  args.insert(args.begin(), {"timeout", "20"});
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    if (withStderr) {
      ::dup2(pipefd[1], 2);
    } else {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
    }
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  Output o;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// A long-running process; stdout and stderr go to a file. Killed (and reaped) on destruction.
class Daemon {
public:
  Daemon(std::vector<std::string> args, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Daemon() { Stop(); }
  // SIGTERM, then SIGKILL after 10 s; the exit status, or -1.
  int Stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    if (lunvo::common::base::testing::Eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 10s)) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return status_;
  }

private:
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return lunvo::common::base::testing::Eventually(cond, limit);
}

// Runs f on a thread of its own that has joined the named network namespace.
template <typename F>
auto inNetns(const std::string& name, F f) -> decltype(f()) {
  decltype(f()) result{};
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (joined) result = f();
  });
  t.join();
  return result;
}

void setTimeout(int fd) {
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::vector<uint8_t> dnsQuery(const std::string& name, uint16_t id) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

// The first A record of a reply, as text; empty when none.
std::string firstA(const std::vector<uint8_t>& r, uint16_t id) {
  if (r.size() < 12 || (r[0] << 8 | r[1]) != id) return {};
  const int an = r[6] << 8 | r[7];
  size_t i = 12;
  while (i < r.size() && r[i] != 0) i += r[i] + 1;  // the question's name
  i += 5;
  for (int k = 0; k < an && i + 12 <= r.size(); ++k) {
    if ((r[i] & 0xc0) == 0xc0) {
      i += 2;
    } else {
      while (i < r.size() && r[i] != 0) i += r[i] + 1;
      i += 1;
    }
    if (i + 10 > r.size()) return {};
    const int type = r[i] << 8 | r[i + 1];
    const size_t len = static_cast<size_t>(r[i + 8] << 8 | r[i + 9]);
    i += 10;
    if (i + len > r.size()) return {};
    if (type == 1 && len == 4) return fmt::format("{}.{}.{}.{}", r[i], r[i + 1], r[i + 2], r[i + 3]);
    i += len;
  }
  return {};
}

std::string askUdp(const char* server, const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  setTimeout(fd);
  auto q = dnsQuery(name, 0x4c56);
  auto to = v4(server, 53);
  std::vector<uint8_t> r(4096);
  ssize_t n = -1;
  if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
    n = ::recv(fd, r.data(), r.size(), 0);
  }
  ::close(fd);
  if (n <= 0) return {};
  r.resize(static_cast<size_t>(n));
  return firstA(r, 0x4c56);
}

std::string askTcp(const char* server, const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  setTimeout(fd);
  auto to = v4(server, 53);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    auto q = dnsQuery(name, 0x4c57);
    std::vector<uint8_t> framed = {static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    uint8_t len[2];
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) > 0 && ::recv(fd, len, 2, MSG_WAITALL) == 2) {
      std::vector<uint8_t> r(static_cast<size_t>(len[0] << 8 | len[1]));
      if (::recv(fd, r.data(), r.size(), MSG_WAITALL) == static_cast<ssize_t>(r.size())) answer = firstA(r, 0x4c57);
    }
  }
  ::close(fd);
  return answer;
}

// One echo through an unprivileged ping socket; true when the reply came.
bool ping(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  setTimeout(fd);
  uint8_t req[16] = {8, 0, 0, 0, 0, 0, 0, 1, 'l', 'u', 'n', 'v', 'o', 't', 'u', 'n'};
  auto to = v4(ip, 0);
  bool ok = false;
  if (::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
    uint8_t r[128];
    ssize_t n = ::recv(fd, r, sizeof r, 0);
    ok = n >= 16 && r[0] == 0 && std::memcmp(r + 8, req + 8, 8) == 0;
  }
  ::close(fd);
  return ok;
}

class TunNetns : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs CAP_NET_ADMIN and /dev/net/tun";
    }
    const std::string tag = std::to_string(::getpid());
    client = "lvtc" + tag;
    peer = "lvtp" + tag;
    if (run({"ip", "netns", "add", client}).code != 0) GTEST_SKIP() << "needs CAP_NET_ADMIN (ip netns add failed)";
    made = true;
    ASSERT_EQ(run({"ip", "netns", "add", peer}).code, 0);
    dir = fs::temp_directory_path() / ("lunvo-tun-" + tag);
    fs::create_directories(dir / "www");
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", "vc", "netns", client, "type", "veth", "peer", "name", "vp", "netns", peer},
        {"ip", "-n", client, "addr", "add", "10.77.0.1/24", "dev", "vc"},
        {"ip", "-n", client, "link", "set", "vc", "up"},
        {"ip", "-n", client, "link", "set", "lo", "up"},
        {"ip", "-n", peer, "addr", "add", "10.77.0.2/24", "dev", "vp"},
        {"ip", "-n", peer, "link", "set", "vp", "up"},
        {"ip", "-n", peer, "link", "set", "lo", "up"},
        {"ip", "-n", peer, "addr", "add", "10.78.0.1/32", "dev", "lo"},
        {"ip", "-n", client, "route", "add", "default", "via", "10.77.0.2"},
        {"ip", "-n", client, "addr", "add", "fd77::1/64", "dev", "vc", "nodad"},
        {"ip", "-n", peer, "addr", "add", "fd77::2/64", "dev", "vp", "nodad"},
        {"ip", "-n", peer, "addr", "add", "fd78::1/128", "dev", "lo"},
        {"ip", "-n", client, "-6", "route", "add", "default", "via", "fd77::2"},
        {"ip", "netns", "exec", client, "sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"},
    };
    for (const auto& s : steps) {
      auto o = run(s);
      ASSERT_EQ(o.code, 0) << s[0] << " " << s[1] << " " << s[2] << ": " << o.out;
    }
    // The link-local address of the veth settles first, so the snapshots compare like with like.
    ASSERT_TRUE(waitFor([&] {
      auto a = run({"ip", "-n", client, "-6", "addr"}).out;
      return a.find("fe80") != std::string::npos && a.find("tentative") == std::string::npos;
    }, 10s));
    std::mt19937_64 rng(std::random_device{}());
    token = fmt::format("{:016x}", rng());
    std::ofstream(dir / "www" / "hello.txt") << token;
    {
      // Random bytes: a transfer that loses, repeats or reorders any part changes the digest.
      std::ofstream big(dir / "www" / "big", std::ios::binary);
      std::vector<uint64_t> block(1 << 16);
      for (int i = 0; i < (32 << 20) / static_cast<int>(block.size() * 8); ++i) {
        for (auto& w : block) w = rng();
        big.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "daemon off; master_process off; pid {0}/nginx.pid; error_log {0}/nginx.err;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{ access_log off; client_body_temp_path {0}/cb; proxy_temp_path {0}/px; fastcgi_temp_path {0}/fc;\n"
        "  uwsgi_temp_path {0}/uw; scgi_temp_path {0}/sc;\n"
        "  server {{ listen 10.78.0.1:8080; listen [fd78::1]:8080; root {0}/www; }} }}\n",
        dir.string());
    nginx = std::make_unique<Daemon>(
        std::vector<std::string>{"ip", "netns", "exec", peer, "nginx", "-p", dir.string(), "-c",
                                 (dir / "nginx.conf").string()},
        dir / "nginx.out");
    dnsmasq = std::make_unique<Daemon>(
        std::vector<std::string>{"ip", "netns", "exec", peer, "dnsmasq", "-k", "-C", "/dev/null", "--no-resolv",
                                 "--no-hosts", "--bind-interfaces", "--listen-address=10.77.0.2", "--port=53",
                                 "--address=/nginx.test/10.78.0.1", "--pid-file=" + (dir / "dnsmasq.pid").string(),
                                 "--user=root"},
        dir / "dnsmasq.out");
    ASSERT_TRUE(waitFor([&] { return run({"ip", "netns", "exec", peer, "ss", "-ltn"}).out.find("10.78.0.1:8080") !=
                                      std::string::npos; },
                        10s))
        << slurp(dir / "nginx.err");
  }

  void TearDown() override {
    runner.reset();
    nginx.reset();
    dnsmasq.reset();
    if (made) {
      run({"ip", "netns", "del", client});
      run({"ip", "netns", "del", peer});
    }
    if (!dir.empty()) fs::remove_all(dir);
  }

  std::string machineState() {
    std::string s;
    for (auto args : std::vector<std::vector<std::string>>{{"route", "show", "table", "all"},
                                                           {"-6", "route", "show", "table", "all"},
                                                           {"rule"},
                                                           {"-6", "rule"},
                                                           {"link"}}) {
      args.insert(args.begin(), {"ip", "-n", client});
      // Standard output only: while another test adds or removes a namespace, iproute2 can
      // print "Peer netns reference is invalid" on standard error for the veth's peer.
      s += run(args, false).out;
    }
    return s;
  }

  void startRunner(const std::string& mtu, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"ip", "netns", "exec", client, LUNVO_TUN_RUNNER, "10.77.0.2:53", mtu};
    args.insert(args.end(), flags.begin(), flags.end());
    runner = std::make_unique<Daemon>(args, dir / "runner.out");
    ASSERT_TRUE(waitFor([&] {
      auto out = slurp(dir / "runner.out");
      return out.find("ready ") != std::string::npos || out.find("error: ") != std::string::npos;
    }, 10s));
    ASSERT_NE(slurp(dir / "runner.out").find("ready Ulvi("), std::string::npos) << slurp(dir / "runner.out");
  }
  std::string runnerOut() { return slurp(dir / "runner.out"); }

  bool made = false;
  std::string client, peer, token;
  fs::path dir;
  std::unique_ptr<Daemon> nginx, dnsmasq, runner;
};

// The SHA-256 of a file, as sha256sum prints it (digest only).
std::string sha256(const fs::path& p) {
  auto o = run({"sha256sum", p.string()});
  return o.out.substr(0, o.out.find(' '));
}

// The same traffic over each network stack: the kernel's TCP behind the flow translation, and
// the user-space stack, without and with offload (its segments joined into large ones).
class TunNetnsStack : public TunNetns, public ::testing::WithParamInterface<std::string> {};

TEST_P(TunNetnsStack, TrafficThroughTheAdapterAndCleanClose) {
  const std::string before = machineState();
  const std::string stack = GetParam().substr(0, GetParam().find('+'));
  std::vector<std::string> flags = {"stack=" + stack, "route-exclude=10.99.0.0/16", "exclude-uid-range=1000:2000",
                                    "exclude-dst-port-range=5000:5001"};
  if (GetParam().ends_with("+gso")) flags.push_back("gso");
  startRunner("1500", flags);
  EXPECT_NE(runnerOut().find(stack == "gvisor" ? "ip stack: gVisor" : "ip stack: System"), std::string::npos)
      << runnerOut();
  const std::string during = machineState();
  for (const char* want : {"Ulvi", "9001:\tfrom all lookup 2022", "9000:\tfrom all uidrange 1000-2000 lookup main",
                           "9000:\tfrom all dport 5000-5001 lookup main", "throw 10.99.0.0/16 table 2022",
                           "default dev Ulvi table 2022"}) {
    EXPECT_NE(during.find(want), std::string::npos) << want << "\n" << during;
  }

  // A plain connection goes through the adapter to the dispatcher, and out DIRECT.
  auto curl = run({"ip", "netns", "exec", client, "curl", "-sS", "--max-time", "10",
                   "http://10.78.0.1:8080/hello.txt"});
  EXPECT_EQ(curl.out, token) << runnerOut();
  EXPECT_NE(runnerOut().find("[track] tcp DEFAULT-TUN 10.78.0.1:8080"), std::string::npos) << runnerOut();
  // The same over IPv6.
  curl = run({"ip", "netns", "exec", client, "curl", "-sS", "--max-time", "10", "http://[fd78::1]:8080/hello.txt"});
  EXPECT_EQ(curl.out, token) << runnerOut();
  EXPECT_NE(runnerOut().find("[track] tcp DEFAULT-TUN fd78::1:8080"), std::string::npos) << runnerOut();

  // 32 MiB of random bytes arrive whole and in order.
  curl = run({"ip", "netns", "exec", client, "curl", "-sS", "--max-time", "15", "-o", (dir / "got").string(),
              "http://10.78.0.1:8080/big"});
  EXPECT_EQ(curl.code, 0) << curl.out << runnerOut();
  EXPECT_EQ(sha256(dir / "got"), sha256(dir / "www" / "big")) << runnerOut();
  // And over IPv6.
  std::filesystem::remove(dir / "got");
  curl = run({"ip", "netns", "exec", client, "curl", "-sS", "--max-time", "15", "-o", (dir / "got").string(),
              "http://[fd78::1]:8080/big"});
  EXPECT_EQ(curl.code, 0) << curl.out << runnerOut();
  EXPECT_EQ(sha256(dir / "got"), sha256(dir / "www" / "big")) << runnerOut();

  // The same bytes sent the other way arrive whole and in order, over both families (with
  // offload on, the kernel hands the stack segments far above the MTU).
  const auto bigSize = fs::file_size(dir / "www" / "big");
  for (const auto& [listen, connect, port] :
       {std::tuple{"TCP4-LISTEN:9092,bind=10.78.0.1,reuseaddr", "TCP4:10.78.0.1:9092", ":9092"},
        std::tuple{"TCP6-LISTEN:9093,bind=[fd78::1],reuseaddr", "TCP6:[fd78::1]:9093", ":9093"}}) {
    SCOPED_TRACE(connect);
    const fs::path got = dir / "uploaded";
    fs::remove(got);
    Daemon sink({"ip", "netns", "exec", peer, "socat", "-u", listen, "CREATE:" + got.string()}, dir / "sink.log");
    ASSERT_TRUE(lunvo::common::base::testing::Eventually(
        [&] { return run({"ip", "netns", "exec", peer, "ss", "-Hltn"}).out.find(port) != std::string::npos; }, 10s));
    auto sent = run({"ip", "netns", "exec", client, "socat", "-u", "OPEN:" + (dir / "www" / "big").string(), connect});
    EXPECT_EQ(sent.code, 0) << sent.out << runnerOut();
    EXPECT_TRUE(lunvo::common::base::testing::Eventually(
        [&] { return fs::exists(got) && fs::file_size(got) >= bigSize; }, 15s))
        << (fs::exists(got) ? fs::file_size(got) : 0) << " of " << bigSize << " bytes\n" << runnerOut();
    EXPECT_EQ(sha256(got), sha256(dir / "www" / "big")) << runnerOut();
    sink.Stop();
  }

  // DNS to any address on port 53 is answered by the engine with a fake address, UDP and TCP.
  for (const auto& [how, answer] :
       {std::pair{"udp", inNetns(client, [] { return askUdp("192.0.2.53", "nginx.test"); })},
        std::pair{"tcp", inNetns(client, [] { return askTcp("192.0.2.53", "nginx.test"); })}}) {
    auto ip = IpAddr::Parse(answer);
    ASSERT_TRUE(ip) << how << " answer '" << answer << "'\n" << runnerOut();
    EXPECT_TRUE(Prefix::Parse("198.18.0.0/16")->Contains(*ip)) << how << " " << answer;
  }
  // The fake address leads to the real host through the dispatcher.
  const std::string fake = inNetns(client, [] { return askUdp("10.77.0.2", "nginx.test"); });
  ASSERT_FALSE(fake.empty());
  curl = run({"ip", "netns", "exec", client, "curl", "-sS", "--max-time", "10", "--resolve",
              "nginx.test:8080:" + fake, "http://nginx.test:8080/hello.txt"});
  EXPECT_EQ(curl.out, token) << runnerOut();
  EXPECT_NE(runnerOut().find("[track] tcp DEFAULT-TUN " + fake + ":8080"), std::string::npos) << runnerOut();
  // The dispatcher found the name behind the fake address and resolved it itself.
  EXPECT_NE(runnerOut().find("--> nginx.test:8080 doesn't match any rule using DIRECT"), std::string::npos)
      << runnerOut();

  // Echo to the adapter's network is answered locally; to the peer it goes out DIRECT.
  EXPECT_TRUE(inNetns(client, [] { return ping("198.18.0.2"); }));
  EXPECT_NE(runnerOut().find("using fake ping echo"), std::string::npos) << runnerOut();
  EXPECT_TRUE(inNetns(client, [] { return ping("10.78.0.1"); })) << runnerOut();
  EXPECT_NE(runnerOut().find("--> 10.78.0.1 using DIRECT"), std::string::npos) << runnerOut();

  EXPECT_EQ(runner->Stop(), 0) << runnerOut();
  EXPECT_NE(runnerOut().find("closed"), std::string::npos) << runnerOut();
  EXPECT_EQ(machineState(), before);
}

INSTANTIATE_TEST_SUITE_P(Stacks, TunNetnsStack, ::testing::Values("system", "gvisor", "gvisor+gso"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '+', '_');
                           return name;
                         });

// A "tun" entry of the listeners list starts the same inbound; its connections carry the
// entry's name, and its Close leaves the machine as found.
TEST_F(TunNetns, ListenersEntry) {
  const std::string before = machineState();
  startRunner("1500", {"stack=gvisor", "entry"});
  EXPECT_NE(runnerOut().find("ready Ulvi([198.18.0.1/30],[fdfe:dcba:9876::1/126]), mtu: 1500, auto route: true"),
            std::string::npos)
      << runnerOut();
  auto curl = run({"ip", "netns", "exec", client, "curl", "-sS", "--max-time", "10",
                   "http://10.78.0.1:8080/hello.txt"});
  EXPECT_EQ(curl.out, token) << runnerOut();
  EXPECT_NE(runnerOut().find("[track] tcp tun-entry 10.78.0.1:8080"), std::string::npos) << runnerOut();
  const std::string answer = inNetns(client, [] { return askUdp("192.0.2.53", "nginx.test"); });
  auto ip = IpAddr::Parse(answer);
  ASSERT_TRUE(ip) << runnerOut();
  EXPECT_TRUE(Prefix::Parse("198.18.0.0/16")->Contains(*ip)) << answer;
  EXPECT_EQ(runner->Stop(), 0) << runnerOut();
  EXPECT_EQ(machineState(), before);
}

// Strict routing: the family the adapter has no address for (IPv6 here) is unreachable rather
// than leaving by the physical interface. A loopback address is routed into the adapter even
// outside the route list, and a connection to it reaches the client's own machine.
TEST_F(TunNetns, StrictRouteAndLoopbackAddress) {
  const std::string before = machineState();
  // Without the switch IPv6 leaves by the veth.
  EXPECT_EQ(run({"ip", "-n", client, "-6", "route", "get", "fd78::1"}).code, 0);
  Daemon web({"ip", "netns", "exec", client, "python3", "-m", "http.server", "18080", "--bind", "0.0.0.0",
              "--directory", (dir / "www").string()},
             dir / "web.out");
  ASSERT_TRUE(waitFor([&] { return run({"ip", "netns", "exec", client, "ss", "-ltn"}).out.find(":18080") !=
                                   std::string::npos; },
                      10s));
  startRunner("1500", {"stack=gvisor", "no-inet6", "strict-route", "loopback=10.7.0.1", "route-address=10.78.0.0/16"});
  const std::string during = machineState();
  for (const char* want : {"unreachable default dev lo table 2022", "10.7.0.1 dev Ulvi table 2022",
                           "10.78.0.0/16 dev Ulvi table 2022"}) {
    EXPECT_NE(during.find(want), std::string::npos) << want << "\n" << during;
  }
  auto get6 = run({"ip", "-n", client, "-6", "route", "get", "fd78::1"});
  EXPECT_NE(get6.code, 0) << get6.out;
  EXPECT_NE(get6.out.find("No route to host"), std::string::npos) << get6.out;
  auto curl = run({"ip", "netns", "exec", client, "curl", "-sS", "--max-time", "10", "http://10.7.0.1:18080/hello.txt"});
  EXPECT_EQ(curl.out, token) << runnerOut();
  EXPECT_NE(runnerOut().find("[track] tcp DEFAULT-TUN 198.18.0.1:18080"), std::string::npos) << runnerOut();
  EXPECT_EQ(runner->Stop(), 0) << runnerOut();
  EXPECT_EQ(machineState(), before);
}

// Strict routing with an inclusion list makes the missing family unreachable for the included
// users only: everyone else's traffic never enters the adapter, so it keeps its own routes.
TEST_F(TunNetns, StrictRouteKeepsToTheIncludedUsers) {
  const std::string before = machineState();
  startRunner("1500", {"stack=gvisor", "no-inet6", "strict-route", "include-uid=1000"});
  auto included = run({"ip", "-n", client, "-6", "route", "get", "fd78::1", "uid", "1000"});
  EXPECT_NE(included.code, 0) << included.out;
  EXPECT_NE(included.out.find("No route to host"), std::string::npos) << included.out;
  auto other = run({"ip", "-n", client, "-6", "route", "get", "fd78::1", "uid", "0"});
  EXPECT_EQ(other.code, 0) << other.out;
  EXPECT_NE(other.out.find("dev vc"), std::string::npos) << other.out;
  EXPECT_EQ(runner->Stop(), 0) << runnerOut();
  EXPECT_EQ(machineState(), before);
}

TEST_F(TunNetns, EchoAnsweredLocallyWhenForwardingIsOffAndOffloadOn) {
  const std::string before = machineState();
  startRunner("9000", {"disable-icmp-forwarding", "gso"});
  EXPECT_TRUE(inNetns(client, [] { return ping("10.78.0.1"); })) << runnerOut();
  EXPECT_NE(runnerOut().find("--> 10.78.0.1 using fake ping echo"), std::string::npos) << runnerOut();
  EXPECT_EQ(runnerOut().find("using DIRECT"), std::string::npos) << runnerOut();
  // The monitor follows the default route.
  ASSERT_EQ(run({"ip", "-n", client, "route", "del", "default"}).code, 0);
  ASSERT_EQ(run({"ip", "-n", client, "-6", "route", "del", "default"}).code, 0);
  EXPECT_TRUE(waitFor([&] { return runnerOut().find("[TUN] default interface lost by monitor") != std::string::npos; },
                      5s))
      << runnerOut();
  // The device is named: with the adapter's rules in place the gateway alone would resolve
  // through the adapter's table.
  ASSERT_EQ(run({"ip", "-n", client, "route", "add", "default", "via", "10.77.0.2", "dev", "vc"}).code, 0);
  ASSERT_EQ(run({"ip", "-n", client, "-6", "route", "add", "default", "via", "fd77::2", "dev", "vc"}).code, 0);
  EXPECT_TRUE(waitFor([&] { return runnerOut().find("[TUN] default interface changed by monitor, => vc") !=
                                   std::string::npos; },
                      5s))
      << runnerOut();
  // With offload on, segments of up to 64 KiB cross the adapter with partial checksums; a
  // checksum gone wrong in the rewrite would stall the transfer.
  auto curl = run({"ip", "netns", "exec", client, "curl", "-sS", "--max-time", "10",
                   "http://10.78.0.1:8080/hello.txt"});
  EXPECT_EQ(curl.out, token) << runnerOut();
  curl = run({"ip", "netns", "exec", client, "curl", "-sS", "--max-time", "15", "-o", "/dev/null", "-w",
              "%{size_download}", "http://10.78.0.1:8080/big"});
  EXPECT_EQ(curl.out, std::to_string(32 << 20)) << runnerOut();
  EXPECT_EQ(runner->Stop(), 0) << runnerOut();
  EXPECT_EQ(machineState(), before);
}

// Without auto-detect-interface the engine's own sockets leave by the configured outgoing
// interface; a relayed echo request does too, instead of being routed back into the adapter.
TEST_F(TunNetns, DirectEchoLeavesByTheConfiguredInterface) {
  const std::string before = machineState();
  startRunner("1500", {"no-auto-detect-interface", "interface-name=vc"});
  // A stream leaves by the interface: the setting is in force.
  auto curl = run({"ip", "netns", "exec", client, "curl", "-sS", "--max-time", "10",
                   "http://10.78.0.1:8080/hello.txt"});
  EXPECT_EQ(curl.out, token) << runnerOut();
  EXPECT_TRUE(inNetns(client, [] { return ping("10.78.0.1"); })) << runnerOut();
  // One echo, relayed once: the relayed request never came back through the adapter as
  // another echo to relay.
  const std::string out = runnerOut();
  size_t relayed = 0;
  for (size_t at = out.find("--> 10.78.0.1 using DIRECT"); at != std::string::npos;
       at = out.find("--> 10.78.0.1 using DIRECT", at + 1)) {
    ++relayed;
  }
  EXPECT_EQ(relayed, 1u) << out;
  EXPECT_EQ(runner->Stop(), 0) << runnerOut();
  EXPECT_EQ(machineState(), before);
}

// Names the kernel refuses fail the set-up with its error, and leave nothing behind.
TEST_F(TunNetns, KernelRefusedNames) {
  const std::string before = machineState();
  for (const std::string name : {"bad/name", "with blank", "sixteen-bytes-xx"}) {
    auto err = inNetns(client, [&] {
      lunvo::listener::config::Tun t;
      t.Device = name;
      t.Stack = lunvo::constant::TUNStack::System;
      t.Inet4Address = {*Prefix::Parse("198.18.0.1/30")};
      auto l = lunvo::listener::tun::New(t, *lunvo::tunnel::DefaultTunnel());
      return l ? std::string("created") : l.error().message();
    });
    EXPECT_EQ(err, "configure tun interface: create tun: invalid argument") << name;
  }
  EXPECT_EQ(machineState(), before);
}

}  // namespace
