#include "listener/testing/listener_testing.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>
#include <thread>
#include <cstring>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "adapter/outbound/builtin.h"
#include "common/base/testing/testing.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::testing {

ScopedDirect::ScopedDirect() {
  tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(adapter::outbound::NewDirect())},
                         {"REJECT", adapter::NewProxy(adapter::outbound::NewReject())}},
                        {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::SetStatus(tunnel::TunnelStatus::Running);
  tunnel::SetFindProcessMode(component::process::FindProcessMode::Off);
  // The configuration's default LAN lists, which every apply installs: every client admitted.
  adapter::inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")});
  adapter::inbound::SetDisAllowedIPs({});
}

// Empties the global proxy table, so two of these must not overlap: the first to end takes the
// proxies from the other. The mode, status and address lists stay as the constructor set them.
ScopedDirect::~ScopedDirect() { tunnel::UpdateProxies({}, {}); }

CurlResult Curl(const std::vector<std::string>& args) {
  CurlResult r;
  // The arguments are built before the fork: the child of a process with other threads may not
  // allocate (another thread can hold the allocator's lock at the fork, and the child then
  // waits for it for ever).
  std::vector<std::string> all = {"timeout", "900", "curl", "-sS", "--max-time", "15"};
  // The caller's arguments come last so that their --max-time overrides the 15 s one; the 900 s of
  // timeout still bounds the run.
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must not change until the exec.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[4096];
  // The pipe is drained before waitpid: a child with more output than the pipe holds would block
  // in its write and never exit.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Client::Client(uint16_t port, int timeoutMs) {
  fd_ = ::lunvo::testing::ConnectLoopback(port, std::chrono::milliseconds(timeoutMs));
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::Send(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Client::Recv(size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // The cap leaves bytes beyond n in the socket for the next call: for n = 5000 a first read of
    // 4096 is followed by one of at most 904.
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string Client::RecvAll() {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Consumes a byte if one is waiting and then returns false. A read that times out also gives
// false, while a reset counts as closed.
bool Client::ClosedByPeer() {
  char c;
  ssize_t got = ::recv(fd_, &c, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

void Client::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

uint16_t Client::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

void FirstDatagram::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) {
  const auto data = packet->Data();
  // Copied before Drop, because data is a view of the packet's own bytes.
  std::string payload(reinterpret_cast<const char*>(data.data()), data.size());
  packet->Drop();
  std::lock_guard lk(mu);
  // Later datagrams are ignored; a second set_value on the promise would throw.
  if (!got) {
    got = std::move(payload);
    arrived.set_value();
  }
}

constant::NatTable& FirstDatagram::NatTable() { return ::lunvo::tunnel::DefaultTunnel()->NatTable(); }

constant::Metadata DestinationForm::Metadata(uint16_t port) const {
  constant::Metadata m;
  m.Host = host;
  if (!ip.empty()) m.DstIP = *IpAddr::Parse(ip);
  m.DstPort = port;
  return m;
}

Addr DestinationForm::DatagramTarget(uint16_t port) const {
  return ip.empty() ? Addr::Socks(host, port, "udp") : Addr::Udp(AddrPort(*IpAddr::Parse(ip), port));
}

const std::vector<DestinationForm>& DestinationForms() {
  static const std::vector<DestinationForm> forms = {
      {"name", "site.example", "", "site.example", ""},
      {"trailing dot", "site.example.", "", "site.example", ""},
      {"ipv4 as name", "192.0.2.10", "", "", "192.0.2.10"},
      {"ipv4", "", "192.0.2.7", "", "192.0.2.7"},
      {"mapped", "", "::ffff:192.0.2.8", "", "192.0.2.8"},
      {"ipv6", "", "2001:db8::9", "", "2001:db8::9"},
  };
  return forms;
}

void MetadataRecorder::HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr metadata) {
  ::lunvo::tunnel::fixMetadata(*metadata);
  {
    std::lock_guard lk(mu_);
    seen_.push_back(*metadata);
  }
  (void)conn->Close();
}

void MetadataRecorder::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
  packet->Drop();
  ::lunvo::tunnel::fixMetadata(*metadata);
  std::lock_guard lk(mu_);
  seen_.push_back(*metadata);
}

constant::NatTable& MetadataRecorder::NatTable() { return ::lunvo::tunnel::DefaultTunnel()->NatTable(); }

std::vector<constant::Metadata> MetadataRecorder::WaitFor(size_t n) {
  (void)common::base::testing::Eventually([&] {
    std::lock_guard lk(mu_);
    return seen_.size() >= n;
  });
  std::lock_guard lk(mu_);
  return seen_;
}

void ExpectAcceptLoopsBackOff(uint16_t port) {
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> fds;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Spinning accept loops burn a core each; backing off (5 ms doubling to 1 s) costs almost nothing.
  EXPECT_LT(cpu() - before, std::chrono::milliseconds(150));
  for (int fd : fds) ::close(fd);
  ::close(c);
}

void RunBackoffChild(const std::string& filter) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string out = "/tmp/lunvo-backoff-child-" + std::to_string(::getpid()) + ".log";
  const std::string cmd = "LUNVO_BACKOFF_CHILD=1 timeout 60 '" + std::string(self) + "' --gtest_filter=" + filter + " >" +
                          out + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::string log;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) log.append(buf, n);
    std::fclose(f);
  }
  std::remove(out.c_str());
  EXPECT_EQ(rc, 0) << log;
}

}  // namespace lunvo::listener::testing
