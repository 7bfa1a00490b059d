#pragma once
// Test-only helpers for outbound adapter tests: a data round trip through a socat echo and a
// temporary folder. Header-only; included by the adapters' tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "testing/peers.h"

namespace lunvo::adapter::outbound::testing {

inline std::vector<std::byte> RandomBytes(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = std::byte(rng());
  return v;
}

inline Task<Result<void>> writeAll(NetConn& c, std::span<const std::byte> data) {
  // Several writes of varied sizes, so framing layers see many boundaries.
  size_t off = 0, step = 1000;
  while (off < data.size()) {
    size_t n = std::min(step, data.size() - off);
    auto w = co_await c.Write(data.subspan(off, n));
    if (!w) co_return Fail(w.error());
    off += n;
    step = step * 3 % 40000 + 1;
  }
  co_return Result<void>{};
}

// Sends data through c to an echo peer and reads the same number of bytes back (the two
// directions run at once, so a large payload cannot stall on full buffers).
inline Result<std::vector<std::byte>> EchoRoundTrip(NetConn& c, const std::vector<std::byte>& data) {
  auto ex = DefaultRuntime().executor();
  std::promise<Result<void>> wrote;
  auto wf = wrote.get_future();
  asio::co_spawn(ex, writeAll(c, data), [&wrote](std::exception_ptr, Result<void> r) { wrote.set_value(r); });
  auto reader = [](NetConn& c, size_t n) -> Task<Result<std::vector<std::byte>>> {
    std::vector<std::byte> got(n);
    size_t off = 0;
    while (off < n) {
      auto r = co_await c.Read(std::span(got).subspan(off));
      if (!r) co_return Fail(r.error());
      if (*r == 0) co_return Fail("early end");
      off += *r;
    }
    co_return got;
  };
  auto got = RunSync(ex, reader(c, data.size()));
  auto w = wf.get();
  if (!w) return Fail(w.error());
  return got;
}

// A loopback port for a daemon a test starts, free for TCP and UDP at the moment of the call,
// drawn below the kernel's ephemeral range and reserved against the test processes running
// beside this one, so that no other test's daemon or port-0 socket takes it before ours binds.
inline uint16_t DaemonPort() { return lunvo::testing::FreePort(true); }

// socat echoes on DaemonPort ports. (A port taken from the ephemeral range may be given to a
// test's own port-0 acceptor before socat binds it, and the echo's readiness probe would then
// reach that acceptor.)
inline lunvo::testing::SocatTcpEcho StartTcpEcho() {
  lunvo::testing::SocatTcpEcho e;
  for (int attempt = 0; attempt < 5 && e.port == 0; ++attempt) {
    const uint16_t port = DaemonPort();
    lunvo::testing::Process p({"timeout", "120", "socat", "-T", "30",
                               "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    if (p.Running() && lunvo::testing::WaitTcp(port)) {
      e.port = port;
      e.proc = std::move(p);
    }
  }
  return e;
}

inline lunvo::testing::UdpEcho StartUdpEcho() {
  lunvo::testing::UdpEcho e;
  const uint16_t port = DaemonPort();
  lunvo::testing::Process p({"timeout", "120", "socat", "-T", "30",
                             "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork", "PIPE"});
  // Ready once a probe comes back.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 50000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (int i = 0; i < 100; ++i) {
    char c = 'p', back = 0;
    ::sendto(fd, &c, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (::recv(fd, &back, 1, 0) == 1) {
      e.port = port;
      e.proc = std::move(p);
      break;
    }
  }
  ::close(fd);
  return e;
}

// A fresh private folder under /tmp, removed with the object.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lunvo-outbound-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace lunvo::adapter::outbound::testing
