#include "transport/kcptun/kcptun.h"

#include <gtest/gtest.h>

#include <random>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "testing/peers.h"
#include "transport/kcptun/kcp.h"
#include "transport/kcptun/session.h"
#include "transport/kcptun/snappy_stream.h"

namespace lunvo::transport::kcptun {
namespace {

using namespace std::chrono_literals;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

std::vector<std::byte> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = std::byte(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);  // partly compressible
  return v;
}

// A dial function that opens a fresh loopback UDP socket towards port.
DialFunc udpDialer(uint16_t port, std::atomic<int>* dials = nullptr) {
  return [port, dials](Context) -> Task<Result<std::pair<NetPacketConnPtr, Addr>>> {
    if (dials) ++*dials;
    asio::ip::udp::socket s(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0});
    NetPacketConnPtr pc = std::make_unique<UdpConn>(std::move(s));
    co_return std::pair{std::move(pc), Addr::Udp(AddrPort(*IpAddr::Parse("127.0.0.1"), port))};
  };
}

// A socat TCP echo on a free port.
struct Echo {
  uint16_t port = 0;
  lunvo::testing::Process proc;
};
Echo startEcho() {
  Echo e;
  for (int i = 0; i < 5 && e.port == 0; ++i) {
    const uint16_t port = lunvo::testing::FreePort(false);
    lunvo::testing::Process p({"timeout", "120", "socat", "-T", "30",
                               "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    if (p.Running() && lunvo::testing::WaitTcp(port)) {
      e.port = port;
      e.proc = std::move(p);
    }
  }
  return e;
}

// kcptun-server on a free UDP port, forwarding to target; ready once it logs that it listens.
struct KcptunServer {
  uint16_t port = 0;
  lunvo::testing::Process proc;
};
KcptunServer startKcptun(uint16_t target, const std::vector<std::string>& extra) {
  KcptunServer k;
  k.port = lunvo::testing::FreePort(true);
  std::vector<std::string> argv = {"timeout", "120", "kcptun-server", "-l", "127.0.0.1:" + std::to_string(k.port),
                                   "-t", "127.0.0.1:" + std::to_string(target), "--quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  k.proc = lunvo::testing::Process(argv);
  return k;
}

Task<Result<void>> writeAll(NetConn& c, std::span<const std::byte> data) {
  size_t off = 0, step = 1000;
  while (off < data.size()) {
    const size_t n = std::min(step, data.size() - off);
    auto w = co_await c.Write(data.subspan(off, n));
    if (!w) co_return Fail(w.error());
    off += n;
    step = step * 7 % 50000 + 1;
  }
  co_return Result<void>{};
}

// Sends data on a stream and reads the echo back, both at once.
bool echoes(NetConn& c, const std::vector<std::byte>& data) {
  std::promise<Result<void>> wrote;
  auto wf = wrote.get_future();
  asio::co_spawn(ex(), writeAll(c, data), [&wrote](std::exception_ptr, Result<void> r) { wrote.set_value(r); });
  std::vector<std::byte> back(data.size());
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  auto r = RunSync(ex(), common::net::ReadFull(c, back));
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(wf.get());
  return r && back == data;
}

struct PeerCase {
  std::string name;
  std::string crypt;  // as both ends name it
  bool nocomp;
  int smuxver;
};
class KcptunPeerTest : public ::testing::TestWithParam<PeerCase> {};

// 1 MiB through kcptun-server to an echo and back, on two streams of one session.
TEST_P(KcptunPeerTest, EchoesThroughKcptunServer) {
  if (!lunvo::testing::HaveProgram("kcptun-server")) GTEST_SKIP() << "kcptun-server is missing";
  const auto& c = GetParam();
  auto echo = startEcho();
  ASSERT_NE(echo.port, 0);
  std::vector<std::string> extra = {"--key", "kcp-test-key", "--crypt", c.crypt, "--smuxver", std::to_string(c.smuxver)};
  if (c.nocomp) extra.push_back("--nocomp");
  auto server = startKcptun(echo.port, extra);
  ASSERT_TRUE(server.proc.Running());
  Config cfg;
  cfg.Key = "kcp-test-key";
  cfg.Crypt = c.crypt;
  cfg.NoComp = c.nocomp;
  cfg.SmuxVer = c.smuxver;
  auto client = Client::New(cfg);
  ASSERT_TRUE(client) << client.error().message();
  for (int i = 0; i < 2; ++i) {
    auto st = RunSync(ex(), (*client)->OpenStream(Context::Background(), udpDialer(server.port)));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(echoes(**st, randomBytes(1 << 20, uint32_t(i))));
    (void)(*st)->Close();
  }
}

INSTANTIATE_TEST_SUITE_P(Kcptun, KcptunPeerTest,
                         ::testing::Values(PeerCase{"DefaultAes", "aes", false, 1}, PeerCase{"NoneNoComp", "none", true, 1},
                                           PeerCase{"Aes128SmuxV2", "aes-128", false, 2},
                                           PeerCase{"Salsa20", "salsa20", true, 1}, PeerCase{"Xor", "xor", true, 1},
                                           PeerCase{"Tea", "tea", true, 1}, PeerCase{"Xtea", "xtea", true, 1},
                                           PeerCase{"TripleDes", "3des", true, 1}, PeerCase{"Blowfish", "blowfish", true, 1},
                                           PeerCase{"Cast5", "cast5", true, 1}, PeerCase{"Aes192", "aes-192", true, 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::transport::kcptun
