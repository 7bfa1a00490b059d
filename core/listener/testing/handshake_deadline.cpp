#include "listener/testing/handshake_deadline.h"
#include "listener/testing/listener_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>

#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

Task<void> echo(NetConnPtr conn) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    auto w = co_await conn->Write(std::span(buf.data(), *n));
    if (!w) break;
  }
  (void)conn->Close();
}

}  // namespace

void EchoTunnel::HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr) {
  auto ex = conn->GetExecutor();
  asio::co_spawn(ex, echo(std::move(conn)), logOnError);
}

constant::NatTable& EchoTunnel::NatTable() { return ::lunvo::tunnel::DefaultTunnel()->NatTable(); }

SlowClients::SlowClients(uint16_t port, size_t count, std::string prefix, std::chrono::milliseconds trickle)
    : trickle_(trickle) {
  peers_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Peer p;
    p.fd = ::lunvo::testing::ConnectLoopback(port, std::chrono::seconds(5));
    if (p.fd < 0) continue;
    // Read after the connect returns, when the listener may already be counting, so a measured
    // life can be slightly shorter than the deadline.
    p.connected = Clock::now();
    if (!prefix.empty()) (void)::send(p.fd, prefix.data(), prefix.size(), MSG_NOSIGNAL);
    peers_.push_back(std::move(p));
  }
  connected_ = peers_.size();
  // Started last: from here on peers_ keeps its size, so run() can hold indices into it, and
  // connected_ needs no lock.
  thread_ = std::thread([this] { run(); });
}

// The lock is released before the join because run() needs it to see stop_. The descriptors are
// closed after the join, since the thread could otherwise poll a number already reused for another
// socket.
SlowClients::~SlowClients() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  thread_.join();
  for (auto& p : peers_) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

size_t SlowClients::Closed() const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(peers_.begin(), peers_.end(), [](const Peer& p) { return p.life.has_value(); }));
}

// Looks before it checks the time, so a zero limit still gets one look. With no connected client
// it returns 0 ms at once.
std::optional<std::chrono::milliseconds> SlowClients::WaitAllClosed(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      std::chrono::milliseconds longest{0};
      bool all = true;
      for (const auto& p : peers_) {
        if (!p.life) {
          all = false;
          break;
        }
        longest = std::max(longest, *p.life);
      }
      if (all) return longest;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::chrono::milliseconds> SlowClients::ShortestLife() const {
  std::lock_guard lk(mu_);
  std::optional<std::chrono::milliseconds> shortest;
  for (const auto& p : peers_) {
    if (p.life && (!shortest || *p.life < *shortest)) shortest = p.life;
  }
  return shortest;
}

void SlowClients::run() {
  auto nextTrickle = Clock::now() + trickle_;
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  for (;;) {
    fds.clear();
    which.clear();
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      for (size_t i = 0; i < peers_.size(); ++i) {
        if (peers_[i].life) continue;
        fds.push_back(pollfd{peers_[i].fd, POLLIN, 0});
        // Maps a poll slot back to its client: with client 1 of three closed, which is {0, 2} and
        // fds[1] belongs to peers_[2].
        which.push_back(i);
      }
    }
    // Short polls, so that a stop is seen soon.
    int waitMs = 20;
    if (trickle_.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextTrickle - Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, 20));
    }
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      continue;
    }
    (void)::poll(fds.data(), fds.size(), waitMs);
    const bool trickleNow = trickle_.count() > 0 && Clock::now() >= nextTrickle;
    // Steps from the due time, not from now, so delays do not add up: with a 100 ms trickle, a
    // byte due at 100 and sent at 115 is followed by one due at 200.
    if (trickleNow) nextTrickle += trickle_;
    std::lock_guard lk(mu_);
    for (size_t k = 0; k < fds.size(); ++k) {
      Peer& p = peers_[which[k]];
      bool closed = false;
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[512];
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        // Zero is an orderly close and other errors, such as a reset, count as one too; the three
        // excepted codes only mean nothing was read this time. A close behind more than 512 unread
        // bytes is noticed in a later round.
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      }
      if (!closed && trickleNow) {
        const char x = 'x';
        const ssize_t n = ::send(p.fd, &x, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        closed = n < 0 && (errno == EPIPE || errno == ECONNRESET);
      }
      if (closed) p.life = since(p.connected);
    }
  }
}

void ExpectClosedAtHandshakeDeadline(uint16_t port, const std::string& prefix, std::chrono::milliseconds trickle,
                                     std::chrono::milliseconds deadline) {
  using namespace std::chrono_literals;
  SlowClients client(port, 1, prefix, trickle);
  ASSERT_EQ(client.Connected(), 1u);
  // Waits past the 2 s bound checked below, so a late close fails with its measured time. For a 1
  // s deadline the wait is 5 s and lives from 950 to 3000 ms pass.
  const auto life = client.WaitAllClosed(deadline + 4s);
  ASSERT_TRUE(life) << "still open long after the handshake deadline";
  EXPECT_GE(*life, deadline - 50ms);
  EXPECT_LE(*life, deadline + 2s);
}

bool HandshakeDeadlinePassed(uint16_t port) {
  Client silent(port);
  return silent.Connected() && silent.ClosedByPeer();
}

}  // namespace lunvo::listener::testing
