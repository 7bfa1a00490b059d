// Our smux against the reference: a peer built by the test from Debian's smux source (the Go
// program in testdata/smux_peer), speaking the session request as the multiplex service does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

#include "common/base/socket_conn.h"
#include "common/net/read_full.h"
#include "testing/peers.h"
#include "transport/mux/client.h"
#include "transport/smux/smux.h"

namespace lunvo::transport::mux {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// The seed fixes the bytes, so a check can call this again with the same seed instead of keeping
// what was sent.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = std::byte(rng());
  return v;
}

// Builds the peer once per test program, offline from Debian's Go source tree; empty when it
// cannot be built.
// The build folder, removed when the test program ends.
struct BuildDir {
  // The process id keeps test programs that run at the same time out of each other's folder.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("lunvo-smux-peer-" + std::to_string(::getpid()));
  ~BuildDir() {
    // With an error_code a failed removal is ignored instead of thrown, which in a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Both statics are set up on the first call, buildDir first because the build writes into its
// path. A failed build is remembered as an empty string, so later tests do not try it again.
const std::string& peerBinary() {
  static const BuildDir buildDir;
  static const std::string path = [] {
    const auto& dir = buildDir.path;
    std::filesystem::create_directories(dir);
    const std::string bin = (dir / "smux_peer").string();
    // With modules off, imports resolve in the GOPATH tree and nothing is downloaded. The compiler
    // cache lies in the build folder and is removed with it.
    const std::string cmd = "cd '" + std::string(LUNVO_MUX_TESTDATA) + "/smux_peer' && GO111MODULE=off GOFLAGS= " +
                            "GOPATH=/usr/share/gocode GOCACHE='" + (dir / "cache").string() +
                            "' timeout 180 go build -o '" + bin + "' . 2>&1";
    return std::system(cmd.c_str()) == 0 ? bin : std::string();
  }();
  return path;
}

struct Peer {
  lunvo::testing::Process proc;
  uint16_t port = 0;
};
// Chooses the port and passes it to the peer with -listen, followed by args. The result is empty
// when the build failed or the port does not come up.
std::optional<Peer> startPeer(std::vector<std::string> args) {
  if (peerBinary().empty()) return std::nullopt;
  Peer p;
  p.port = lunvo::testing::FreePort(false);
  std::vector<std::string> argv = {"timeout", "120", peerBinary(), "-listen", "127.0.0.1:" + std::to_string(p.port)};
  argv.insert(argv.end(), args.begin(), args.end());
  p.proc = lunvo::testing::Process(argv);
  if (!lunvo::testing::WaitTcp(p.port)) return std::nullopt;
  return p;
}

// The port comes first so that std::bind can fix it and leave a function of the Context alone, the
// form ClientOptions::Dialer takes.
Task<Result<NetConnPtr>> dialLoopback(uint16_t port, Context) {
  co_await QuietCancellation();
  asio::ip::tcp::socket s(DefaultRuntime().io());
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, use_result);
  if (ec) co_return Fail(Error::FromCode("connect", ec));
  co_return NetConnPtr(std::make_unique<TcpConn>(std::move(s)));
}

// data is taken by value because echoOnce may give up waiting while this coroutine still runs. The
// connection is only referenced and must outlive it.
Task<Result<void>> writeAll(NetConn& c, Bytes data) {
  auto w = co_await c.Write(data);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}
Task<Result<Bytes>> readN(NetConn& c, size_t n) {
  Bytes got(n);
  if (auto r = co_await common::net::ReadFull(c, got); !r) co_return Fail(r.error());
  co_return got;
}
// Writes and reads at once: with flow control the echo can only go on while we read.
Result<Bytes> echoOnce(NetConn& c, const Bytes& data) {
  auto w = asio::co_spawn(ex(), writeAll(c, data), asio::use_future);
  auto got = RunSync(ex(), readN(c, data.size()));
  // The write's outcome is looked at after the read has ended, and a write error replaces whatever
  // the read returned.
  if (w.wait_for(30s) != std::future_status::ready) return Fail("write did not end");
  if (auto r = w.get(); !r) return Fail(r.error());
  return got;
}

// A macro, because GTEST_SKIP returns from the function it stands in, which has to be the test
// body.
#define SKIP_WITHOUT_GO()                                                                  \
  if (!lunvo::testing::HaveProgram("go")) GTEST_SKIP() << "go is missing: the smux reference peer cannot be built"

TEST(SmuxReference, OurMultiplexingClientAgainstTheGoPeer) {
  SKIP_WITHOUT_GO();
  auto peer = startPeer({});
  ASSERT_TRUE(peer) << "the peer did not build or start";
  ClientOptions o;
  o.Protocol = "smux";
  o.Dialer = std::bind(&dialLoopback, peer->port, std::placeholders::_1);
  o.StreamTimeout = 5s;
  auto cl = Client::New(o);
  ASSERT_TRUE(cl);
  constexpr int kStreams = 4;
  std::vector<NetConnPtr> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto c = RunSync(ex(), (*cl)->DialContext(Context::Background(), Addr::Socks("example.org", 443, "tcp")));
    ASSERT_TRUE(c) << c.error().message();
    streams.push_back(std::move(*c));
  }
  // Declared after streams and so destroyed first: a future from std::async waits for its thread
  // in its destructor, so a failed ASSERT cannot free a stream that a thread still uses.
  std::vector<std::future<Result<Bytes>>> trips;
  for (int i = 0; i < kStreams; ++i)
    trips.push_back(std::async(std::launch::async, [&streams, i] { return echoOnce(*streams[size_t(i)], randomBytes(1 << 20, uint32_t(i))); }));
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(trips[size_t(i)].wait_for(30s), std::future_status::ready);
    auto got = trips[size_t(i)].get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == randomBytes(1 << 20, uint32_t(i))) << "stream " << i;
  }
  // Four dials have to share one session; a count of 4 would mean that each one opened its own
  // carrier.
  EXPECT_EQ((*cl)->NumSessions(), 1u);
  auto pc = RunSync(ex(), (*cl)->ListenPacket(Context::Background(), Addr::Socks("9.9.9.9", 53, "udp")));
  ASSERT_TRUE(pc);
  const Bytes q = randomBytes(512, 9);
  ASSERT_TRUE(RunSync(ex(), (*pc)->WriteTo(q, Addr::Socks("9.9.9.9", 53, "udp"))));
  // Larger than the 512 bytes sent, so a reply that is too long shows up in the comparison.
  std::array<std::byte, 1024> buf{};
  (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto got = RunSync(ex(), (*pc)->ReadFrom(buf));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->second.String(), "9.9.9.9:53");
  EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + ptrdiff_t(got->first)) == q);
}

// Uses smux::Client directly on a TCP connection, without the multiplex client above it. Each
// version gets its own peer, started with the same version number as cfg.
TEST(SmuxReference, OurSmuxSessionsOfBothVersions) {
  SKIP_WITHOUT_GO();
  for (int version : {1, 2}) {
    auto peer = startPeer({"-plain", "-version", std::to_string(version)});
    ASSERT_TRUE(peer) << "the peer did not build or start";
    auto carrier = RunSync(ex(), dialLoopback(peer->port, Context::Background()));
    ASSERT_TRUE(carrier);
    smux::Config cfg;
    cfg.Version = version;
    auto session = smux::Client(std::move(*carrier), cfg);
    ASSERT_TRUE(session);
    std::vector<NetConnPtr> streams;
    std::vector<std::future<Result<Bytes>>> trips;
    for (int i = 0; i < 3; ++i) {
      auto s = RunSync(ex(), (*session)->OpenStream());
      ASSERT_TRUE(s);
      streams.push_back(std::move(*s));
    }
    // Version 2 windows (256 KiB) are crossed several times over.
    for (int i = 0; i < 3; ++i)
      trips.push_back(std::async(std::launch::async, [&streams, i, version] {
        // Version 1 uses seeds 10 to 12 and version 2 uses 20 to 22, so bytes delivered to the
        // wrong stream fail the comparison.
        return echoOnce(*streams[size_t(i)], randomBytes(800000, uint32_t(version * 10 + i)));
      }));
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(trips[size_t(i)].wait_for(30s), std::future_status::ready) << "version " << version;
      auto got = trips[size_t(i)].get();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == randomBytes(800000, uint32_t(version * 10 + i))) << "version " << version << " stream " << i;
    }
    (void)(*session)->Close();
  }
}

}  // namespace
}  // namespace lunvo::transport::mux
