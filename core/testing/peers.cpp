#include "testing/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <random>
#include <mutex>

extern char** environ;

namespace lunvo::testing {

Process::Process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

void EndProcess(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  // The group reaches what the child started (timeout passes the signal on to its command); the
  // pid itself, a child that has not yet made its own group.
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

Process::~Process() {
  EndProcess(pid_, std::chrono::milliseconds(1000));
  pid_ = -1;
}

namespace {
bool bindable(uint16_t port, int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

// Test processes run in parallel and each draws ports for servers it starts a little later: two
// of them could draw the same port in between, and a client then met the other test's server.
// A drawn port is therefore reserved for the life of the drawing process by an exclusive lock
// on a file named after it; a port another process (or an earlier draw) holds is skipped.
static bool reservePort(uint16_t port) {
  static const std::string dir = [] {
    std::string d = "/tmp/lunvo-test-ports-" + std::to_string(::getuid());
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  // A process holds at most 256 reservations, so a test drawing many ports cannot run out of
  // descriptors; past that the bind check alone decides.
  static int held = 0;
  if (held >= 256) return true;
  const int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no place for reservations: the bind check alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  ++held;
  return true;  // the descriptor stays open, and the port reserved, until this process ends
}

// A port the caller binds later: drawn at random below the kernel's ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range starts at 32768 by default), so that no test binding
// port 0 in parallel can be handed it in the meantime; free for TCP and UDP when drawn.
uint16_t FreePort(bool udp) {
  (void)udp;
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::lock_guard lk(mu);
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto port = static_cast<uint16_t>(pick(rng));
    if (bindable(port, SOCK_STREAM) && bindable(port, SOCK_DGRAM) && reservePort(port)) return port;
  }
  return 0;
}

bool WaitTcp(uint16_t port, int timeoutMs) { return WaitTcpOn("127.0.0.1", port, timeoutMs); }

int TcpSocketsTo(uint16_t port, int state) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the column names
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, st;
    in >> slot >> local >> remote >> st;
    const auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && std::stoi(st, nullptr, 16) == state) ++n;
  }
  return n;
}

int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (timeout.count() > 0) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitTcpOn(const std::string& host, uint16_t port, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

SocatTcpEcho SocatTcpEcho::Start() {
  SocatTcpEcho e;
  if (!HaveProgram("socat")) return e;
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint16_t port = FreePort(false);
    Process p({"timeout", "120", "socat", "-T", "30", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
               "PIPE"});
    if (p.Running() && WaitTcp(port)) {
      e.port = port;
      e.proc = std::move(p);
      return e;
    }
  }
  return e;
}

UdpEcho UdpEcho::Start() {
  UdpEcho e;
  // One socket bound for the echo's whole life: socat's forking UDP server leaves moments with
  // nothing bound, and a datagram arriving then draws a port-unreachable that ends a proxy's
  // UDP session.
  if (!HaveProgram("/usr/bin/python3")) return e;
  uint16_t port = FreePort(true);
  Process p({"timeout", "120", "/usr/bin/python3", "-c",
             "import socket,sys\n"
             "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
             "s.bind(('127.0.0.1',int(sys.argv[1])))\n"
             "while True:\n"
             "    d,a=s.recvfrom(65535)\n"
             "    s.sendto(d,a)\n",
             std::to_string(port)});
  if (!p.Running()) return e;
  // Wait until the port is bound: a probe sent and echoed.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 50000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  for (int i = 0; i < 100 && !ok; ++i) {
    ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    char buf[16];
    ok = ::recv(fd, buf, sizeof(buf), 0) == 5;
  }
  ::close(fd);
  if (ok) {
    e.port = port;
    e.proc = std::move(p);
  }
  return e;
}

Nginx Nginx::Start() {
  return StartWith("    location = /ok { return 200 \"ok\"; }\n"
                   "    location = /nocontent { return 204; }\n"
                   "    location = /redirect { return 301 /ok; }\n"
                   "    location = /missing { return 404; }\n");
}

Nginx Nginx::StartWith(const std::string& serverBody, const std::string& httpExtra, const std::string& listenHost) {
  Nginx n;
  if (!HaveProgram("nginx")) return n;
  char tmpl[] = "/tmp/lunvo-nginx-XXXXXX";
  if (!::mkdtemp(tmpl)) return n;
  n.prefix = tmpl;
  std::filesystem::create_directories(n.prefix + "/www");
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint16_t port = FreePort(false);
    std::ofstream conf(n.prefix + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << n.prefix
         << "/error.log;\npid " << n.prefix << "/nginx.pid;\nevents { worker_connections 64; }\n"
         << "http {\n" << httpExtra << "  access_log " << n.prefix << "/access.log"
         << (httpExtra.find("log_format lunvo") != std::string::npos ? " lunvo" : "") << ";\n"
         << "  client_body_temp_path " << n.prefix << "/body;\n  proxy_temp_path " << n.prefix << "/proxy;\n"
         << "  fastcgi_temp_path " << n.prefix << "/fastcgi;\n  uwsgi_temp_path " << n.prefix << "/uwsgi;\n"
         << "  scgi_temp_path " << n.prefix << "/scgi;\n"
         << "  server {\n    listen " << listenHost << ":" << port << ";\n    root " << n.prefix << "/www;\n"
         << serverBody << "  }\n}\n";
    conf.close();
    Process p({"timeout", "120", "nginx", "-p", n.prefix, "-c", n.prefix + "/nginx.conf"});
    if (p.Running() && WaitTcpOn(listenHost, port)) {
      n.port = port;
      n.proc = std::move(p);
      return n;
    }
  }
  return n;
}

int Nginx::RequestCount() const {
  std::ifstream f(prefix + "/access.log");
  int lines = 0;
  std::string l;
  while (std::getline(f, l)) ++lines;
  return lines;
}

int Nginx::WaitRequestCount(int atLeast) const {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = RequestCount();
  while (n < atLeast && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = RequestCount();
  }
  return n;
}

Nginx::~Nginx() {
  proc = Process();
  if (!prefix.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(prefix, ec);
  }
}

}  // namespace lunvo::testing
