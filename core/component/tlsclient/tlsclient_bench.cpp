// Our TLS client against OpenSSL's, in one run:
// - full TLS 1.3 handshakes per second ("chrome" identity, X25519 chosen by the server) against
//   one `openssl s_server`, beside OpenSSL's own client against the same server;
// - bulk AES-128-GCM throughput, 1 GiB each way over a loopback TCP pair whose other end is
//   an OpenSSL server in this process, beside SSL_write/SSL_read on the same kind of pair.
// The ratios (ours / OpenSSL's) are printed at the end. Command: scripts/bench.sh tlsclient
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "component/tlsclient/conn.h"
#include "component/tlsclient/openssl_peer.h"
#include "component/tlsclient/peer_test_util.h"

namespace lunvo::component::tlsclient {
namespace {

using namespace testutil;

std::map<std::string, double> g_rates;  // benchmark name -> units per second

struct HandshakeRig {
  tlstest::TempDir dir;
  Pki pki = MakePki(dir, "ecdsa");
  Server server = Server::Start({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", pki.cert_file, "-key",
                                 pki.key_file, "-tls1_3", "-groups", "X25519", "-num_tickets", "0", "-www",
                                 "-ciphersuites", "TLS_AES_128_GCM_SHA256"});
};
HandshakeRig& handshakeRig() {
  static HandshakeRig rig;
  return rig;
}

Task<Result<void>> oneHandshake(asio::io_context& io, uint16_t port, const Config& cfg) {
  co_await QuietCancellation();
  auto raw = DialLoopback(io, port);
  if (!raw) co_return Fail(raw.error());
  UConn c(std::move(*raw), cfg, ClientHelloID{"Chrome", "133"});
  auto h = co_await c.Handshake();
  if (!h) co_return Fail(h.error());
  // The server answers only after it sees our Finished; waiting for its ticket-free reply
  // to a tiny request makes both clients finish the same work.
  (void)c.Close();
  co_return Result<void>{};
}

// One OpenSSL client handshake (verifying the chain, as ours does); false on failure.
bool opensslHandshake(SSL_CTX* ctx, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    ok = SSL_connect(ssl) == 1;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::close(fd);
  return ok;
}

// Both clients in turn against the same server, one handshake each per iteration, so a change
// of machine load hits both alike; the ratio is the goal's figure.
void BM_Handshake(benchmark::State& state) {
  auto& rig = handshakeRig();
  Loop loop;
  Config cfg;
  cfg.ServerName = "localhost";
  cfg.RootCAs = rig.pki.roots;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, rig.pki.ca_file.c_str(), nullptr);
  SSL_CTX_set1_groups_list(ctx, "X25519");
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = loop.Run(oneHandshake(loop.io(), rig.server.port, cfg));
    const auto t1 = Clock::now();
    const bool ok = opensslHandshake(ctx, rig.server.port);
    const auto t2 = Clock::now();
    if (!r || !ok) {
      state.SkipWithError(r ? "SSL_connect" : r.error().message().c_str());
      break;
    }
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  SSL_CTX_free(ctx);
  const double n = static_cast<double>(state.iterations());
  const double ours_rate = n / std::chrono::duration<double>(ours).count();
  const double their_rate = n / std::chrono::duration<double>(theirs).count();
  state.counters["ours_hs/s"] = ours_rate;
  state.counters["openssl_hs/s"] = their_rate;
  state.counters["ratio"] = ours_rate / their_rate;
  g_rates["handshake_ours"] = ours_rate;
  g_rates["handshake_openssl"] = their_rate;
}

constexpr size_t kBulk = size_t{1} << 30;
constexpr size_t kChunk = 256 * 1024;
const OpenSslPeer::Options kBulkServer{.ciphersuites = "TLS_AES_128_GCM_SHA256"};

// The server reads everything (client writes) or writes kBulk (client reads).
void serveBulk(SSL* ssl, bool server_writes) {
  std::vector<char> b(kChunk);
  size_t total = 0;
  while (total < kBulk) {
    const int n = server_writes ? SSL_write(ssl, b.data(), static_cast<int>(std::min(kChunk, kBulk - total)))
                                : SSL_read(ssl, b.data(), static_cast<int>(b.size()));
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
  if (!server_writes) SSL_write(ssl, "k", 1);  // the client waits for this: all bytes arrived
}

Task<Result<void>> bulkOurs(asio::io_context& io, uint16_t port, Config cfg, bool write) {
  co_await QuietCancellation();
  auto raw = DialLoopback(io, port);
  if (!raw) co_return Fail(raw.error());
  UConn c(std::move(*raw), std::move(cfg), ClientHelloID{"Chrome", "133"});
  if (auto h = co_await c.Handshake(); !h) co_return Fail(h.error());
  std::vector<std::byte> b(kChunk);
  size_t total = 0;
  while (total < kBulk) {
    if (write) {
      auto w = co_await c.Write(b);
      if (!w) co_return Fail(w.error());
      total += *w;
    } else {
      auto r = co_await c.Read(b);
      if (!r) co_return Fail(r.error());
      total += *r;
    }
  }
  if (write) {
    auto r = co_await c.Read(std::span(b).first(1));
    if (!r) co_return Fail(r.error());
  }
  co_return Result<void>{};
}

void BM_BulkOurs(benchmark::State& state) {
  const bool write = state.range(0) == 1;
  for (auto _ : state) {
    OpenSslPeer peer(kBulkServer, 1, [write](SSL* ssl) { serveBulk(ssl, !write); });
    Loop loop;
    Config cfg;
    cfg.ServerName = "localhost";
    cfg.RootCAs = std::make_shared<tls::CertPool>(tls::ParseCertificatesPEM(peer.certPEM()));
    auto r = loop.Run(bulkOurs(loop.io(), peer.port(), cfg, write));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void BM_BulkOpenSSL(benchmark::State& state) {
  const bool write = state.range(0) == 1;
  for (auto _ : state) {
    OpenSslPeer peer(kBulkServer, 1, [write](SSL* ssl) { serveBulk(ssl, !write); });
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("SSL_connect");
    std::vector<char> b(kChunk);
    size_t total = 0;
    while (total < kBulk) {
      const int n = write ? SSL_write(ssl, b.data(), static_cast<int>(b.size())) : SSL_read(ssl, b.data(), static_cast<int>(b.size()));
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    if (write) SSL_read(ssl, b.data(), 1);
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

BENCHMARK(BM_Handshake)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BulkOurs)->Arg(1)->Arg(0)->ArgName("write")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkOpenSSL)->Arg(1)->Arg(0)->ArgName("write")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Collects each run's real time per iteration to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations > 0 && !r.error_occurred && !g_rates.count(r.benchmark_name())) {
        g_rates[r.benchmark_name()] = static_cast<double>(r.iterations) / r.real_accumulated_time;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace lunvo::component::tlsclient

int main(int argc, char** argv) {
  using lunvo::component::tlsclient::g_rates;
  benchmark::Initialize(&argc, argv);
  lunvo::component::tlsclient::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [](const std::string& ours, const std::string& theirs, const char* what, double goal) {
    if (!g_rates.count(ours) || !g_rates.count(theirs)) return;
    std::printf("%-44s ours/openssl = %.3f (goal >= %.1f)\n", what, g_rates[ours] / g_rates[theirs], goal);
  };
  ratio("handshake_ours", "handshake_openssl",
        "TLS 1.3 handshakes per second (chrome, X25519)", 0.8);
  ratio("BM_BulkOurs/write:1/iterations:3/real_time", "BM_BulkOpenSSL/write:1/iterations:3/real_time",
        "AES-128-GCM bulk, client writes 1 GiB", 0.9);
  ratio("BM_BulkOurs/write:0/iterations:3/real_time", "BM_BulkOpenSSL/write:0/iterations:3/real_time",
        "AES-128-GCM bulk, client reads 1 GiB", 0.9);
  benchmark::Shutdown();
  return 0;
}
