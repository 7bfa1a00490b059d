// Relay throughput and idle cost, measured in one run:
//   1. a 1 GiB transfer over direct loopback TCP (client -> sink);
//   2. the same transfer through Relay (client -> relay in | relay out -> sink), which splices
//      between the two plain sockets;
//   3. the same through Relay over a pass-through wrapper on each socket, which the copy loop
//      cannot see through, so every byte is read into a buffer and written out again;
//   (2) and (3) are reported as ratios to (1), with the process CPU time per GiB of each;
//   beside them, the same two transfers through a bare relay: one thread of blocking splice(2)
//   calls through a 1 MiB pipe, or of blocking read(2)/write(2) through a 1 MiB buffer, with no
//   event loop at all. That is what this machine's loopback allows a relay of either kind, so
//   it tells the relay's own cost apart from the kernel's and the machine's;
//   all five are run kRounds times, alternating, and the best time of each counts;
//   4. memory per idle relayed connection: RSS growth over many idle relays, divided by count.
// Run with scripts/bench.sh relay.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "common/base/socket_conn.h"
#include "common/net/forwarding_conn.h"
#include "common/net/relay.h"
#include "testing/bare_relay.h"
#include "testing/bench_io.h"

namespace {

using namespace lunvo;
using tcp = asio::ip::tcp;

constexpr size_t kTotal = size_t(1) << 30;
constexpr int kRounds = 5;

std::pair<tcp::socket, tcp::socket> connectedPair(asio::io_context& io, tcp::acceptor& acc) {
  tcp::socket c(io);
  c.connect(acc.local_endpoint());
  tcp::socket s = acc.accept();
  return {std::move(c), std::move(s)};
}

// Forwards everything and lets the copy loop bypass nothing: the stack a protocol layer makes.
class PassThrough final : public lunvo::common::net::ForwardingConn {
public:
  using lunvo::common::net::ForwardingConn::BasicForwardingConn;
};

// The bare relays: one direction, in -> out, until in ends; then out is half-closed.
void bareSplice(int in, int out) {
  if (!lunvo::testing::BareSplice(in, out)) {
    std::perror("splice");
    std::exit(1);
  }
}

void bareCopy(int in, int out) {
  std::vector<char> buf(1024 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t m = ::write(out, buf.data() + off, size_t(n - off));
      if (m <= 0) {
        std::perror("write");
        std::exit(1);
      }
      off += m;
    }
  }
  ::shutdown(out, SHUT_WR);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Timing {
  double secs = 1e9;
  double cpu = 0;  // process CPU seconds of the best run
  void keepBest(double s, double c) {
    if (s < secs) {
      secs = s;
      cpu = c;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  int idleCount = argc > 1 ? std::atoi(argv[1]) : 1000;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  Runtime rt(4);
  asio::io_context plain;  // blocking sockets for the client and the sink
  tcp::acceptor acc(plain, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  // 1 and 2, alternated a few times; the best of each counts, so a busy moment of the machine
  // does not decide the ratio.
  auto directOnce = [&] {
    auto [dc, ds] = connectedPair(plain, acc);
    double t = lunvo::testing::TimeTransfer(dc.native_handle(), ds.native_handle(), kTotal);
    dc.close();
    ds.close();
    return t;
  };
  auto relayedOnce = [&](bool wrapped) {
    auto [client, relayIn] = connectedPair(plain, acc);
    auto [relayOut, sink] = connectedPair(plain, acc);
    NetConnPtr a = std::make_unique<TcpConn>(tcp::socket(rt.io(), tcp::v4(), relayIn.release()));
    // The outbound side is made as a dial from the inbound's task would make it.
    NetConnPtr b = std::make_unique<TcpConn>(tcp::socket(NewConnExecutor(a->GetExecutor()), tcp::v4(), relayOut.release()));
    if (wrapped) {
      a = std::make_unique<PassThrough>(std::move(a));
      b = std::make_unique<PassThrough>(std::move(b));
    }
    std::promise<void> done;
    asio::co_spawn(rt.executor(), common::net::Relay(std::move(a), std::move(b)),
                   [&done](std::exception_ptr) { done.set_value(); });
    double t = lunvo::testing::TimeTransfer(client.native_handle(), sink.native_handle(), kTotal);
    client.close();
    sink.close();
    done.get_future().wait();
    return t;
  };
  auto bareOnce = [&](bool splice) {
    auto [client, relayIn] = connectedPair(plain, acc);
    auto [relayOut, sink] = connectedPair(plain, acc);
    std::thread relay([in = relayIn.native_handle(), out = relayOut.native_handle(), splice] {
      splice ? bareSplice(in, out) : bareCopy(in, out);
    });
    double t = lunvo::testing::TimeTransfer(client.native_handle(), sink.native_handle(), kTotal);
    relay.join();
    return t;
  };
  Timing direct, spliced, copied, bareSpliced, bareCopied;
  auto measure = [](Timing& t, auto once) {
    double c0 = cpuSeconds();
    double s = once();
    t.keepBest(s, cpuSeconds() - c0);
  };
  for (int round = 0; round < kRounds; ++round) {
    measure(direct, directOnce);
    measure(spliced, [&] { return relayedOnce(false); });
    measure(copied, [&] { return relayedOnce(true); });
    measure(bareSpliced, [&] { return bareOnce(true); });
    measure(bareCopied, [&] { return bareOnce(false); });
  }
  auto gibps = [](double s) { return double(kTotal) / s / double(1 << 30); };
  std::printf("direct loopback      : %.3f s (%.2f GiB/s), CPU %.2f s per GiB\n", direct.secs, gibps(direct.secs), direct.cpu);
  std::printf("relayed, spliced     : %.3f s (%.2f GiB/s), CPU %.2f s per GiB\n", spliced.secs, gibps(spliced.secs), spliced.cpu);
  std::printf("relayed, wrapped     : %.3f s (%.2f GiB/s), CPU %.2f s per GiB\n", copied.secs, gibps(copied.secs), copied.cpu);
  std::printf("bare relay, spliced  : %.3f s (%.2f GiB/s), CPU %.2f s per GiB\n", bareSpliced.secs, gibps(bareSpliced.secs), bareSpliced.cpu);
  std::printf("bare relay, copied   : %.3f s (%.2f GiB/s), CPU %.2f s per GiB\n", bareCopied.secs, gibps(bareCopied.secs), bareCopied.cpu);
  std::printf("spliced/direct       : %.2f (goal >= 0.80; bare splice relay %.2f)\n", direct.secs / spliced.secs,
              direct.secs / bareSpliced.secs);
  std::printf("wrapped/direct       : %.2f (goal >= 0.60; bare copy relay %.2f)\n", direct.secs / copied.secs,
              direct.secs / bareCopied.secs);

  // 3. Idle relays.
  struct Idle {
    tcp::socket client, sink;
  };
  std::vector<Idle> idle;
  idle.reserve(size_t(idleCount));
  std::atomic<int> finished{0};
  long before = lunvo::testing::ResidentKiB();
  for (int i = 0; i < idleCount; ++i) {
    auto [client, relayIn] = connectedPair(plain, acc);
    auto [relayOut, sink] = connectedPair(plain, acc);
    auto a = std::make_unique<TcpConn>(tcp::socket(rt.io(), tcp::v4(), relayIn.release()));
    auto b = std::make_unique<TcpConn>(tcp::socket(NewConnExecutor(a->GetExecutor()), tcp::v4(), relayOut.release()));
    asio::co_spawn(rt.executor(), common::net::Relay(std::move(a), std::move(b)),
                   [&finished](std::exception_ptr) { ++finished; });
    idle.push_back({std::move(client), std::move(sink)});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = lunvo::testing::ResidentKiB();
  std::printf("idle relays          : %d, RSS +%ld KiB, %.2f KiB per relayed connection (goal <= 16)\n", idleCount,
              after - before, double(after - before) / idleCount);
  for (auto& i : idle) {
    i.client.close();
    i.sink.close();
  }
  while (finished.load() < idleCount) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rt.Stop();
  return 0;
}
