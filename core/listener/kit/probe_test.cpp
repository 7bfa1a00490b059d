// Active probing of every protocol server on plain TCP: a client that sends random bytes of the
// length a server's check reads (and more) used to be closed right after them, which named the
// protocol and its cipher. Now each server reads on and drops what comes until the handshake
// deadline, sending nothing, and a client that closes first ends it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <random>
#include <thread>

#include "listener/mieru/mieru.h"
#include "listener/sing_shadowsocks/sing_shadowsocks.h"
#include "listener/sing_vmess/vmess.h"
#include "listener/testing/handshake_deadline.h"
#include "listener/trojan/trojan.h"
#include "common/base/testing/testing.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kDeadline = 2s;
// More than loopback's socket buffers hold on both ends: it all goes only if the server reads.
constexpr size_t kBulk = 24 << 20;

uint16_t portOf(const std::string& addr) { return uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))); }

struct Running {
  std::shared_ptr<void> server;
  uint16_t port = 0;
};

template <typename L>
Running running(Result<std::shared_ptr<L>> l) {
  EXPECT_TRUE(l) << (l ? "" : l.error().message());
  if (!l) return {};
  const uint16_t port = portOf((*l)->AddrList().at(0));
  return {std::shared_ptr<void>(*l), port};
}

Running vmess(int alterId) {
  config::VmessServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {config::VmessUser{"alice", "b831381d-6324-4d53-ad4f-8cda48b30811", alterId}};
  return running(sing_vmess::Listener::New(s, *tunnel::DefaultTunnel()));
}

Running shadowsocks(const std::string& cipher, const std::string& password) {
  config::ShadowsocksServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Cipher = cipher;
  s.Password = password;
  auto l = sing_shadowsocks::New(s, *tunnel::DefaultTunnel(), {});
  EXPECT_TRUE(l) << (l ? "" : l.error().message());
  if (!l) return {};
  return {std::shared_ptr<void>(*l), portOf((*l)->AddrList().at(0))};
}

Running mieru() {
  transport::mieru::ServerConfig c;
  c.port_bindings = {transport::mieru::PortBinding{0, "", transport::mieru::TransportProtocol::TCP}};
  c.users = {{"alice", "alice-pw"}};
  c.bind_host = "127.0.0.1";
  return running(mieru::Listener::New(std::move(c), *tunnel::DefaultTunnel()));
}

Running trojanOverShadowsocks() {
  trojan::TrojanServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "alice-pw"}};
  s.TrojanSSOption = {true, "aes-128-gcm", "ss-pw"};
  return running(trojan::Listener::New(s, *tunnel::DefaultTunnel()));
}

struct Case {
  const char* name;
  Running (*start)();
  size_t closedAfter;  // the bytes after which the server used to close
};

const Case kCases[] = {
    {"vmess_aead", [] { return vmess(0); }, 16},
    {"vmess_legacy", [] { return vmess(4); }, 16},
    {"ss_aes_128_gcm", [] { return shadowsocks("aes-128-gcm", "pw"); }, 34},
    {"ss_chacha20_poly1305", [] { return shadowsocks("chacha20-ietf-poly1305", "pw"); }, 50},
    {"ss2022_aes_128", [] { return shadowsocks("2022-blake3-aes-128-gcm", "MDEyMzQ1Njc4OWFiY2RlZg=="); }, 43},
    {"ss2022_aes_256",
     [] { return shadowsocks("2022-blake3-aes-256-gcm", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="); }, 59},
    // A stream cipher decrypts anything: the address type after the IV is what fails.
    {"ss_stream_aes_128_cfb", [] { return shadowsocks("aes-128-cfb", "pw"); }, 17},
    {"mieru", [] { return mieru(); }, 72},
    {"trojan_over_shadowsocks", [] { return trojanOverShadowsocks(); }, 34},
};

std::string bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = char(rng());
  return out;
}

struct Outcome {
  std::optional<SteadyClock::duration> life;  // from the connect to the server's close
  size_t received = 0;                        // bytes the server sent
  bool bulkSent = false;
};

// Connects, sends probe (then bulk bytes, if any) and waits, at most limit, for the server to
// close, counting what it sends back.
Outcome probeServer(uint16_t port, const std::string& probe, size_t bulk, SteadyClock::duration limit) {
  Outcome o;
  const int fd = ::lunvo::testing::ConnectLoopback(port, 5s);
  EXPECT_GE(fd, 0);
  if (fd < 0) return o;
  const auto begun = SteadyClock::now();
  EXPECT_EQ(::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL), ssize_t(probe.size()));
  if (bulk > 0) {
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string chunk = bytes(1 << 16, 7);
    size_t sent = 0;
    while (sent < bulk) {
      const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bulk - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    o.bulkSent = sent == bulk;
  }
  const auto until = begun + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      o.received += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    o.life = SteadyClock::now() - begun;
    break;
  }
  ::close(fd);
  return o;
}

class ProbeTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProbeTest, AFailedProbeIsDrainedUntilTheDeadline) {
  testing::ScopedHandshakeTimeout shortened(kDeadline);
  auto r = GetParam().start();
  ASSERT_NE(r.port, 0);
  const size_t n = GetParam().closedAfter;
  struct Probe {
    const char* name;
    size_t length;
    size_t bulk;
  };
  const Probe probes[] = {{"the length the check reads", n, 0}, {"longer", n + 1000, 0}, {"then a flood", n, kBulk}};
  // All three at once, each on a thread of its own.
  std::vector<std::future<Outcome>> outcomes;
  for (const auto& p : probes) {
    outcomes.push_back(std::async(std::launch::async, [&r, p] { return probeServer(r.port, bytes(p.length, 1), p.bulk, kDeadline + 3s); }));
  }
  for (size_t i = 0; i < std::size(probes); ++i) {
    const auto& p = probes[i];
    SCOPED_TRACE(p.name);
    const auto o = outcomes[i].get();
    ASSERT_TRUE(o.life) << "still open long after the handshake deadline";
    EXPECT_GE(*o.life, kDeadline - 100ms) << "closed early, after "
                                          << std::chrono::duration_cast<std::chrono::milliseconds>(*o.life).count() << " ms";
    EXPECT_LE(*o.life, kDeadline + 2s);
    EXPECT_EQ(o.received, 0u);
    if (p.bulk > 0) EXPECT_TRUE(o.bulkSent) << "the server stopped reading";
  }
}

TEST_P(ProbeTest, AClientThatClosesFirstEndsTheDrain) {
  // The default deadline: a drain holds a connection for 5 s at least unless its client ends it.
  auto r = GetParam().start();
  ASSERT_NE(r.port, 0);
  constexpr int kProbers = 20;
  // Sockets closed before (an earlier listener's) leave on the io threads: count once they have.
  int before = common::base::testing::openDescriptors();
  (void)common::base::testing::Eventually(
      [&] {
        const int now = common::base::testing::openDescriptors();
        const bool steady = now == before;
        before = now;
        return steady;
      },
      2s);
  std::vector<int> fds;
  for (int i = 0; i < kProbers; ++i) {
    const int fd = ::lunvo::testing::ConnectLoopback(r.port, 5s);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const std::string probe = bytes(GetParam().closedAfter, uint32_t(i) + 1);
    ASSERT_EQ(::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL), ssize_t(probe.size()));
  }
  auto waitFor = [](const std::function<bool()>& done) { return common::base::testing::Eventually(done, 3s); };
  // Both ends of every prober's connection are open: the server holds them, draining.
  ASSERT_TRUE(waitFor([&] { return common::base::testing::openDescriptors() >= before + 2 * kProbers; }));
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(waitFor([&] { return common::base::testing::openDescriptors() <= before; }))
      << "the server still holds closed probers' connections";
}

INSTANTIATE_TEST_SUITE_P(Servers, ProbeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lunvo::listener
