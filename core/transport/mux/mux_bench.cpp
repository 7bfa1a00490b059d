// Multiplexer throughput, measured in one run: 256 MiB (LUNVO_BENCH_BYTES) over one stream of
// an smux version-1 session, an smux version-2 session, a yamux session, a Mux.Cool session
// (our client into our server, read where the server hands the session to the tunnel) and a
// Sudoku multiplex session (its frames alone, straight on the TCP pair; the writer paced to keep
// at most 1 MiB ahead of the reader, as the protocol has no flow control), each over loopback
// TCP, against the same bytes over the bare loopback TCP pair with the same connection type and
// read/write sizes (the reference: what the machine's loopback and the engine's socket layer
// allow). The order turns every round (kRounds); the best time of each counts; MiB/s and the
// ratio to the reference are printed with the load average.
// Run with scripts/bench.sh mux.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/async_lock.h"
#include "common/base/testing/testing.h"
#include "constant/tunnel.h"
#include "listener/handler/handler.h"
#include "listener/handler/mux_cool.h"
#include "transport/smux/smux.h"
#include "transport/v2rayplugin/mux.h"
#include "transport/sudoku/multiplex/session.h"
#include "transport/yamux/session.h"

namespace {

using namespace lunvo;
using namespace std::chrono_literals;

constexpr int kRounds = 3;
constexpr size_t kChunk = 32768;

size_t totalBytes() {
  const char* v = std::getenv("LUNVO_BENCH_BYTES");
  return v ? size_t(std::strtoull(v, nullptr, 10)) : size_t(256) << 20;
}

// Sends total bytes from a to b and waits for the last one.
double transfer(NetConn& a, NetConn& b, size_t total) {
  auto ex = DefaultRuntime().executor();
  const auto start = std::chrono::steady_clock::now();
  auto reader = asio::co_spawn(ex, [](NetConn& b, size_t total) -> Task<bool> {
    std::vector<std::byte> buf(65536);
    size_t got = 0;
    while (got < total) {
      auto r = co_await b.Read(buf);
      if (!r) co_return false;
      got += *r;
    }
    co_return true;
  }(b, total), asio::use_future);
  auto writer = asio::co_spawn(DefaultRuntime().IoExecutors()[0], [](NetConn& a, size_t total) -> Task<bool> {
    std::vector<std::byte> buf(kChunk, std::byte{7});
    for (size_t sent = 0; sent < total; sent += kChunk) {
      if (!co_await a.Write(buf)) co_return false;
    }
    co_return true;
  }(a, total), asio::use_future);
  const bool ok = writer.get() && reader.get();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "transfer failed\n");
    std::exit(1);
  }
  return s;
}

double bare(size_t total) {
  auto [a, b] = common::base::testing::tcpPair(DefaultRuntime().io());
  return transfer(*a, *b, total);
}

template <typename Open>
double overSession(size_t total, Open open) {
  auto [a, b] = common::base::testing::tcpPair(DefaultRuntime().io());
  auto [client, server] = open(std::move(a), std::move(b));
  auto ex = DefaultRuntime().executor();
  auto st = RunSync(ex, client->OpenStream());
  auto acc = RunSync(ex, server->AcceptStream());
  if (!st || !acc) {
    std::fprintf(stderr, "open failed\n");
    std::exit(1);
  }
  const double s = transfer(**st, **acc, total);
  (void)(*st)->Close();
  (void)(*acc)->Close();
  (void)client->Close();
  (void)server->Close();
  return s;
}

auto smuxPair(int version) {
  return [version](NetConnPtr a, NetConnPtr b) {
    transport::smux::Config c;
    c.Version = version;
    return std::make_pair(*transport::smux::Client(std::move(a), c), *transport::smux::Server(std::move(b), c));
  };
}

auto yamuxPair() {
  return [](NetConnPtr a, NetConnPtr b) {
    return std::make_pair(transport::yamux::Client(std::move(a)), transport::yamux::Server(std::move(b)));
  };
}

// The tunnel behind the Mux.Cool server: hands over the first stream it is given.
class FirstStream final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr) override {
    std::lock_guard lock(mu_);
    if (!given_) {
      given_ = true;
      got_.set_value(std::move(conn));
    }
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }
  std::future<NetConnPtr> Stream() { return got_.get_future(); }

private:
  std::mutex mu_;
  bool given_ = false;
  std::promise<NetConnPtr> got_;
};

double muxCool(size_t total) {
  auto [a, b] = common::base::testing::tcpPair(DefaultRuntime().io());
  FirstStream tunnel;
  listener::handler::ListenerConfig c;
  c.Tunnel = &tunnel;
  c.Type = constant::Type::Vmess;
  auto handler = listener::handler::NewListenerHandler(std::move(c));
  if (!handler) {
    std::fprintf(stderr, "handler failed\n");
    std::exit(1);
  }
  auto ex = DefaultRuntime().executor();
  auto served = asio::co_spawn(ex, listener::handler::ServeMuxCool(*handler, std::move(b), Addr::Tcp(*AddrPort::Parse("127.0.0.1:1")), {}),
                               asio::use_future);
  auto client = transport::v2rayplugin::NewMux(std::move(a), {0, 80, "127.0.0.1", ""});
  // The session opens with its first data.
  const std::byte one{1};
  auto stream = tunnel.Stream();
  std::byte got{};
  if (!RunSync(ex, client->Write(std::span(&one, 1))) || stream.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "open failed\n");
    std::exit(1);
  }
  auto server = stream.get();
  if (!RunSync(ex, server->Read(std::span(&got, 1)))) {
    std::fprintf(stderr, "open failed\n");
    std::exit(1);
  }
  const double s = transfer(*client, *server, total);
  (void)client->Close();
  (void)server->Close();
  (void)served.wait_for(10s);
  return s;
}

// The same transfer for a protocol without flow control: the writer keeps at most kInFlight
// bytes ahead of the reader (as a relay reading at the pace of its destination would), since a
// stream that gets more than 4 MiB ahead of its reader is reset.
constexpr size_t kInFlight = size_t(1) << 20;
double transferPaced(NetConn& a, NetConn& b, size_t total) {
  auto ex = DefaultRuntime().executor();
  struct Pace {
    std::atomic<size_t> got{0};
    Notifier progress;
  };
  auto pace = std::make_shared<Pace>();
  const auto start = std::chrono::steady_clock::now();
  auto reader = asio::co_spawn(ex, [](NetConn& b, size_t total, std::shared_ptr<Pace> pace) -> Task<bool> {
    std::vector<std::byte> buf(65536);
    while (pace->got < total) {
      auto r = co_await b.Read(buf);
      if (!r) co_return false;
      pace->got += *r;
      pace->progress.Notify();
    }
    co_return true;
  }(b, total, pace), asio::use_future);
  auto writer = asio::co_spawn(DefaultRuntime().IoExecutors()[0], [](NetConn& a, size_t total, std::shared_ptr<Pace> pace) -> Task<bool> {
    std::vector<std::byte> buf(kChunk, std::byte{7});
    for (size_t sent = 0; sent < total; sent += kChunk) {
      while (sent - pace->got.load() > kInFlight) {
        if (!co_await pace->progress.Wait()) co_return false;
      }
      if (!co_await a.Write(buf)) co_return false;
    }
    co_return true;
  }(a, total, pace), asio::use_future);
  const bool ok = writer.get() && reader.get();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "paced transfer failed\n");
    std::exit(1);
  }
  return s;
}

double overSudoku(size_t total) {
  auto [a, b] = common::base::testing::tcpPair(DefaultRuntime().io());
  auto client = *transport::sudoku::multiplex::NewClientSession(std::move(a));
  auto server = *transport::sudoku::multiplex::NewServerSession(std::move(b));
  auto ex = DefaultRuntime().executor();
  const std::vector<uint8_t> target{1, 127, 0, 0, 1, 0, 80};  // 127.0.0.1:80
  auto st = RunSync(ex, client->OpenStream(target));
  auto acc = RunSync(ex, server->AcceptStream());
  if (!st || !acc) {
    std::fprintf(stderr, "open failed\n");
    std::exit(1);
  }
  const double s = transferPaced(**st, *acc->stream, total);
  (void)(*st)->Close();
  (void)acc->stream->Close();
  client->Close();
  server->Close();
  return s;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main() {
  const size_t total = totalBytes();
  struct Row {
    const char* name;
    std::function<double()> run;
    double best = 1e9;
  };
  std::vector<Row> rows{
      {"bare_tcp", [&] { return bare(total); }},
      {"smux_v1", [&] { return overSession(total, smuxPair(1)); }},
      {"smux_v2", [&] { return overSession(total, smuxPair(2)); }},
      {"yamux", [&] { return overSession(total, yamuxPair()); }},
      {"mux_cool", [&] { return muxCool(total); }},
      {"sudoku", [&] { return overSudoku(total); }},
  };
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < rows.size(); ++i) {
      auto& row = rows[(i + size_t(round)) % rows.size()];
      row.best = std::min(row.best, row.run());
    }
  }
  const double mib = double(total) / (1 << 20);
  for (const auto& row : rows) {
    std::printf("%-9s %8.1f MiB/s  ratio/bare_tcp %.2f\n", row.name, mib / row.best, rows[0].best / row.best);
  }
  std::printf("load average %s\n", loadAverage().c_str());
  StopDefaultRuntime();
  return 0;
}
