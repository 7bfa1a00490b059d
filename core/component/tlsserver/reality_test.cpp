// The REALITY server against our REALITY client, against a plain prober (which must see the
// real site's certificate), and its checks on hellos made to order.
#include "component/tlsserver/reality.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include <openssl/evp.h>

#include "component/tls/reality.h"
#include "component/tlsclient/hello.h"
#include "component/tlsclient/peer_test_util.h"

namespace lunvo::component::tlsserver {
namespace {

using namespace tlsclient::testutil;
using tlsclient::ClientHelloID;

struct KeyPair {
  std::array<uint8_t, 32> priv{}, pub{};
  KeyPair() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    size_t len = 32;
    EVP_PKEY_get_raw_private_key(k, priv.data(), &len);
    len = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &len);
    EVP_PKEY_free(k);
  }
};

const std::array<uint8_t, 8> kShortID = {0x0a, 0x0b, 0x0c, 0, 0, 0, 0, 0};

Task<Result<NetConnPtr>> dialLoopback(uint16_t port) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
  if (ec) co_return Fail(Error::FromCode("connect", ec));
  co_return NetConnPtr(std::make_unique<TcpConn>(std::move(s)));
}

RealityServerConfig serverConfig(const KeyPair& k, uint16_t dest_port) {
  RealityServerConfig c;
  c.PrivateKey = k.priv;
  c.ServerNames = {"localhost"};
  c.ShortIDs = {kShortID};
  c.DialDest = [dest_port] { return dialLoopback(dest_port); };
  return c;
}

// Accepts one connection, runs the server side and echoes what an authenticated client sends.
Task<Result<void>> serveOnce(asio::ip::tcp::acceptor& acc, RealityServerConfig cfg) {
  auto [ec, sock] = co_await acc.async_accept(use_result);
  if (ec) co_return Fail(Error::FromCode("accept", ec));
  auto hs = RealityServerHandshake(std::make_unique<TcpConn>(std::move(sock)), cfg);
  auto conn = co_await std::move(hs);
  if (!conn) co_return Fail(conn.error());
  std::array<std::byte, 4096> buf;
  while (true) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) break;
    auto w = co_await (*conn)->Write(std::span(buf.data(), *n));
    if (!w) break;
  }
  co_return Result<void>{};
}

struct Fixture {
  tlstest::TempDir dir;
  Pki pki = MakePki(dir, "rsa");
  Server nginx = startNginx(dir, pki, "TLSv1.2 TLSv1.3");
  Loop loop;
  asio::ip::tcp::acceptor acc{loop.io(), {asio::ip::make_address("127.0.0.1"), 0}};
  uint16_t port() const { return acc.local_endpoint().port(); }
  std::future<Result<void>> serve(RealityServerConfig cfg) {
    auto p = std::make_shared<std::promise<Result<void>>>();
    auto f = p->get_future();
    asio::co_spawn(loop.io(), serveOnce(acc, std::move(cfg)), [p](std::exception_ptr e, Result<void> r) {
      p->set_value(e ? Result<void>(Fail("server task threw")) : std::move(r));
    });
    return f;
  }
};

// The echo and the key-share group the handshake used.
Task<Result<std::pair<std::string, uint16_t>>> echoThrough(uint16_t port, tls::RealityConfig cfg, ClientHelloID id,
                                                           std::shared_ptr<const tls::CertPool> roots) {
  auto raw = co_await dialLoopback(port);
  if (!raw) co_return Fail(raw.error());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto dial = tls::GetRealityConn(ctx, std::move(*raw), "localhost", cfg, id, roots);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  const std::string ping = "echo through our REALITY server";
  auto w = co_await (*conn)->Write(std::as_bytes(std::span(ping)));
  if (!w) co_return Fail(w.error());
  std::string got(ping.size(), '\0');
  for (size_t have = 0; have < got.size();) {
    auto r = co_await (*conn)->Read(std::as_writable_bytes(std::span(got).subspan(have)));
    if (!r) co_return Fail(r.error());
    have += *r;
  }
  auto* u = dynamic_cast<tlsclient::UConn*>(conn->get());
  const uint16_t group = u ? u->KeyShareGroup() : 0;
  (void)(*conn)->Close();
  co_return std::make_pair(got, group);
}

struct EchoCase {
  std::string name;
  ClientHelloID id;
  bool hybrid;
};
class RealityEchoTest : public ::testing::TestWithParam<EchoCase> {};

TEST_P(RealityEchoTest, OurClientAndServerCarryAnEcho) {
  const EchoCase& c = GetParam();
  Fixture fx;
  ASSERT_NE(fx.nginx.port, 0) << "nginx did not start";
  KeyPair k;
  auto served = fx.serve(serverConfig(k, fx.nginx.port));
  tls::RealityConfig cfg{.PublicKey = k.pub, .ShortID = kShortID, .SupportX25519MLKEM768 = c.hybrid};
  auto got = fx.loop.Run(echoThrough(fx.port(), cfg, c.id, fx.pki.roots));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, "echo through our REALITY server");
  EXPECT_EQ(got->second, c.hybrid ? tlsclient::kGroupX25519MLKEM768 : tlsclient::kGroupX25519);
  auto s = served.get();
  EXPECT_TRUE(s) << s.error().message();
}

INSTANTIATE_TEST_SUITE_P(Hellos, RealityEchoTest,
                         ::testing::Values(EchoCase{"chrome133_hybrid", {"Chrome", "133"}, true},
                                           EchoCase{"chrome133_classic", {"Chrome", "133"}, false},
                                           EchoCase{"firefox120", {"Firefox", "120"}, false},
                                           EchoCase{"safari16", {"Safari", "16.0"}, false}),
                         [](const auto& info) { return info.param.name; });

// A client that does not hold the right key or short id is taken to the real site: our client
// then sees nginx's own certificate (valid for its roots) and reports the failed proof.
struct UnprovenCase {
  std::string name;
  bool wrong_key;
  std::array<uint8_t, 8> short_id;
};
class RealityUnprovenTest : public ::testing::TestWithParam<UnprovenCase> {};

TEST_P(RealityUnprovenTest, ClientIsRelayedToDest) {
  const UnprovenCase& c = GetParam();
  Fixture fx;
  ASSERT_NE(fx.nginx.port, 0) << "nginx did not start";
  KeyPair k, other;
  auto served = fx.serve(serverConfig(k, fx.nginx.port));
  tls::RealityConfig cfg{.PublicKey = c.wrong_key ? other.pub : k.pub, .ShortID = c.short_id};
  auto got = fx.loop.Run(echoThrough(fx.port(), cfg, {"Chrome", "120"}, fx.pki.roots));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "REALITY authentication failed");
  // The relay ends when the client's decoy connection closes (within its 5 s deadline).
  auto s = served.get();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("not authenticated"), std::string::npos) << s.error().message();
}

INSTANTIATE_TEST_SUITE_P(Faults, RealityUnprovenTest,
                         ::testing::Values(UnprovenCase{"wrong_key", true, kShortID},
                                           UnprovenCase{"unknown_short_id", false, {1, 2, 3, 4, 5, 6, 7, 8}}),
                         [](const auto& info) { return info.param.name; });

// A plain prober sees dest's certificate, byte for byte.
TEST(RealityServer, OpensslProberSeesDestsCertificate) {
  Fixture fx;
  ASSERT_NE(fx.nginx.port, 0) << "nginx did not start";
  KeyPair k;
  auto served = fx.serve(serverConfig(k, fx.nginx.port));
  const std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(fx.port()) +
                          " -servername localhost -showcerts </dev/null 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  const auto seen = tls::ParseCertificatesPEM(out);
  const auto want = tls::ParseCertificatesPEM(readFile(fx.pki.cert_file));
  ASSERT_FALSE(seen.empty()) << out;
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(seen.front(), want.front());
  auto s = served.get();
  EXPECT_FALSE(s);
}

// The checks on hellos made to order: our client's hello with its token, sealed at a chosen
// time with a chosen short id and name.
struct CheckCase {
  std::string name;
  std::string server_name;
  std::array<uint8_t, 8> short_id;
  int64_t clock_offset_s;               // the client's clock minus ours
  std::chrono::nanoseconds max_diff;    // the server's limit
  std::set<std::array<uint8_t, 8>> ids;  // accepted short ids
  bool accepted;
};
class RealityCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(RealityCheckTest, AcceptsOnlyWhatIsListed) {
  const CheckCase& c = GetParam();
  KeyPair k;
  auto hello = tlsclient::BuildHello(*tlsclient::TemplateFor({"Chrome", "133"}), c.server_name, {});
  ASSERT_TRUE(hello);
  auto* share = hello->FindKey(tlsclient::kGroupX25519);
  ASSERT_NE(share, nullptr);
  auto auth = tls::RealityAuthKey(share->X25519Key(), k.pub, hello->random);
  ASSERT_TRUE(auth);
  const WallTime when = ProcessClock().Wall() + std::chrono::seconds(c.clock_offset_s);
  ASSERT_TRUE(tls::SealRealitySessionID(*hello, *auth, tls::RealitySessionPlaintext(when, c.short_id)));
  auto parsed = ParseClientHello(hello->raw);
  ASSERT_TRUE(parsed) << parsed.error().message();
  RealityServerConfig cfg;
  cfg.PrivateKey = k.priv;
  cfg.ServerNames = {"localhost", "www.example.com"};
  cfg.ShortIDs = c.ids;
  cfg.MaxTimeDifference = c.max_diff;
  Bytes key;
  auto r = RealityAuthenticate(cfg, *parsed, &key);
  EXPECT_EQ(static_cast<bool>(r), c.accepted) << (r ? "accepted" : r.error().message());
  if (r) {
    EXPECT_EQ(key, *auth);
  }
}

// One second in the stored unit: 1000000 x 1000 ns.
constexpr std::chrono::nanoseconds kOneSecond{1000000LL * 1000};
const std::array<uint8_t, 8> kZeroID{};

INSTANTIATE_TEST_SUITE_P(
    Checks, RealityCheckTest,
    ::testing::Values(CheckCase{"listed", "localhost", kShortID, 0, kOneSecond, {kShortID}, true},
                      CheckCase{"other_listed_name", "www.example.com", kShortID, 0, kOneSecond, {kShortID}, true},
                      CheckCase{"unlisted_name", "example.org", kShortID, 0, kOneSecond, {kShortID}, false},
                      CheckCase{"unlisted_short_id", "localhost", {9}, 0, kOneSecond, {kShortID}, false},
                      CheckCase{"empty_short_id_matches_zero", "localhost", kZeroID, 0, kOneSecond, {kZeroID}, true},
                      CheckCase{"clock_ahead", "localhost", kShortID, 3, kOneSecond, {kShortID}, false},
                      CheckCase{"clock_behind", "localhost", kShortID, -3, kOneSecond, {kShortID}, false},
                      CheckCase{"no_clock_check", "localhost", kShortID, 100000, std::chrono::nanoseconds(0), {kShortID}, true}),
    [](const auto& info) { return info.param.name; });

// The fallback pacing, on a clock of our own: each step feeds n bytes at t ms and expects the
// wait in ms.
struct LimitStep {
  int t_ms;
  uint64_t n;
  int64_t wait_ms;
};
struct LimitCase {
  std::string name;
  RealityLimitFallback limit;
  std::vector<LimitStep> steps;
};
class FallbackLimiterTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FallbackLimiterTest, PacesAsConfigured) {
  const LimitCase& c = GetParam();
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  FallbackLimiter l(c.limit, start);
  for (const auto& s : c.steps) {
    const auto wait = l.Delay(start + std::chrono::milliseconds(s.t_ms), s.n);
    const double ms = std::chrono::duration<double, std::milli>(wait).count();
    EXPECT_NEAR(ms, static_cast<double>(s.wait_ms), 0.01)
        << "at " << s.t_ms << " ms, " << s.n << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FallbackLimiterTest,
    ::testing::Values(
        // No rate: no limit, whatever after-bytes says.
        LimitCase{"zero_rate", {.AfterBytes = 10, .BytesPerSec = 0, .BurstBytesPerSec = 5}, {{0, 1'000'000, 0}, {1, 1'000'000, 0}}},
        // The first after-bytes are free, the bucket starts full at the rate (no burst given).
        LimitCase{"after_bytes_then_bucket",
                  {.AfterBytes = 1000, .BytesPerSec = 1000, .BurstBytesPerSec = 0},
                  {{0, 1000, 0}, {0, 1000, 0}, {0, 500, 500}, {500, 500, 500}}},
        // The burst sets the capacity, and a long pause refills only up to it.
        LimitCase{"burst_capacity",
                  {.AfterBytes = 0, .BytesPerSec = 100, .BurstBytesPerSec = 300},
                  {{0, 300, 0}, {0, 100, 1000}, {10'000, 300, 0}, {10'000, 50, 500}}}),
    [](const auto& info) { return info.param.name; });

TEST(RealityServer, MalformedHellosAreRefused) {
  const std::vector<Bytes> bad = {{}, {1, 0, 0}, {1, 0, 0, 5, 3, 3, 0, 0, 0}, {2, 0, 0, 0}, Bytes(100, 0xff)};
  for (const auto& b : bad) EXPECT_FALSE(ParseClientHello(b));
}

}  // namespace
}  // namespace lunvo::component::tlsserver
