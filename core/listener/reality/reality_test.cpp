// Build's checks and texts, and a wrapped listener that hands out only REALITY clients.
#include "listener/reality/reality.h"

#include <gtest/gtest.h>

#include <atomic>

#include <openssl/evp.h>

#include "common/convert/convert.h"
#include "component/tls/reality.h"
#include "component/tlsclient/peer_test_util.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::reality {
namespace {

using component::tlsclient::testutil::Loop;

const std::string kKey = "SMs2GxOlyXXcV-JsMOq9oLPu2lZLX6R1bGF99uo_Lkk";  // 32 bytes, URL-safe, unpadded

struct BuildCase {
  std::string name;
  Config cfg;
  std::string error;  // empty: builds
};
class BuildTest : public ::testing::TestWithParam<BuildCase> {};

// Build only stores the tunnel for later dials, so a null one is enough here. An expected error is
// compared as a prefix, because the text after it comes from the step that refused the value.
TEST_P(BuildTest, ChecksTheEntry) {
  const BuildCase& c = GetParam();
  auto b = c.cfg.Build(nullptr);
  if (c.error.empty()) {
    ASSERT_TRUE(b) << b.error().message();
  } else {
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message().substr(0, c.error.size()), c.error) << b.error().message();
  }
}

Config withKey(std::string key, std::vector<std::string> ids = {}) {
  Config c;
  c.Dest = "127.0.0.1:443";
  c.PrivateKey = std::move(key);
  c.ShortID = std::move(ids);
  return c;
}

// The length cases sit on both sides of the limit: 17 digits pass the size check and fail as an
// odd count, while 18 characters are refused before any decoding, which is why the two error texts
// differ. "AAAA" is good Base64 for only three bytes, so it gets past the decoder and fails the
// key size check.
INSTANTIATE_TEST_SUITE_P(
    Entries, BuildTest,
    ::testing::Values(BuildCase{"valid", withKey(kKey, {"", "0123456789abcdef", "ab"}), ""},
                      BuildCase{"padded_key", withKey(kKey + "="), "decode private key: "},
                      BuildCase{"standard_alphabet", withKey("SMs2GxOlyXXcV+JsMOq9oLPu2lZLX6R1bGF99uo/Lkk"), "decode private key: "},
                      BuildCase{"short_key", withKey("AAAA"), "invalid private key"},
                      BuildCase{"odd_short_id", withKey(kKey, {"abc"}), "decode short_id[0] 'abc': "},
                      BuildCase{"seventeen_digits", withKey(kKey, {"", "0123456789abcdef0"}), "decode short_id[1] '0123456789abcdef0': "},
                      BuildCase{"eighteen_chars", withKey(kKey, {"0123456789abcdef01"}), "invalid short_id[0]: 0123456789abcdef01"},
                      BuildCase{"not_hex", withKey(kKey, {"zz"}), "decode short_id[0] 'zz': "}),
    [](const auto& info) { return info.param.name; });

// 1000000 stored units times 1000 are 10^9 nanoseconds, one second. The repeated server name
// collapses in the set, leaving two, and "0a0b" fills the first two bytes of its ID with zeros
// after them.
TEST(Build, KeepsTheStoredUnitAndTheIDs) {
  Config c = withKey(kKey, {"", "0a0b"});
  c.MaxTimeDifference = 1000000;
  c.ServerNames = {"a.example", "b.example", "a.example"};
  c.LimitFallbackUpload = {.AfterBytes = 1, .BytesPerSec = 2, .BurstBytesPerSec = 3};
  auto b = c.Build(nullptr);
  ASSERT_TRUE(b);
  const auto& s = (*b)->ServerConfig();
  EXPECT_EQ(s.MaxTimeDifference, std::chrono::seconds(1));
  EXPECT_EQ(s.ServerNames.size(), 2u);
  EXPECT_EQ(s.ShortIDs, (std::set<std::array<uint8_t, 8>>{{}, {0x0a, 0x0b}}));
  EXPECT_EQ(s.LimitFallbackUpload.BurstBytesPerSec, 3u);
  auto key = common::convert::DecodeBase64(kKey, common::convert::Alphabet::URL, false);
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(s.PrivateKey.begin(), s.PrivateKey.end()), *key);
}

// A dispatcher that takes dest connections and reads them dry (it only has to be there).
class DrainingTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr) override {
    ++dials;
    // Taken before conn is moved: the order in which call arguments are evaluated is unspecified,
    // so conn->GetExecutor() inside the co_spawn call could read a null pointer.
    auto ex = conn->GetExecutor();
    asio::co_spawn(ex, drain(std::move(conn)), asio::detached);
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { return tunnel::DefaultTunnel()->NatTable(); }
  std::atomic<int> dials{0};

private:
  // The parameter owns the connection for as long as the coroutine runs; a failed read ends the
  // loop and releases it.
  static Task<void> drain(NetConnPtr c) {
    std::vector<std::byte> buf(4096);
    while (true) {
      auto n = co_await c->Read(buf);
      if (!n) break;
    }
  }
};

class LoopbackListener final : public NetListener {
public:
  // Port 0 lets the system pick a free port, which port() then reports.
  explicit LoopbackListener(asio::io_context& io) : acc_(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  Task<Result<NetConnPtr>> Accept() override {
    auto [ec, s] = co_await acc_.async_accept(use_result);
    if (ec) co_return Fail(Error::FromCode("accept", ec));
    co_return NetConnPtr(std::make_unique<TcpConn>(std::move(s)));
  }
  Result<void> Close() override {
    error_code ec;
    acc_.close(ec);
    return {};
  }
  Addr ListenAddr() const override { return Addr::Tcp(AddrPort::FromAsio(acc_.local_endpoint())); }
  asio::any_io_executor GetExecutor() const override { return acc_.get_executor(); }
  uint16_t port() const { return acc_.local_endpoint().port(); }

private:
  // mutable because the acceptor's get_executor is not a const member, while GetExecutor here is.
  mutable asio::ip::tcp::acceptor acc_;
};

// Expects five bytes, the length of "hello". One Read may bring fewer, so each pass reads into the
// part of the buffer still unfilled: after 2 bytes, have is 2 and the next span covers the last 3.
Task<Result<std::string>> acceptAndRead(NetListener* l) {
  auto c = co_await l->Accept();
  if (!c) co_return Fail(c.error());
  std::string got(5, '\0');
  for (size_t have = 0; have < got.size();) {
    auto n = co_await (*c)->Read(std::as_writable_bytes(std::span(got).subspan(have)));
    if (!n) co_return Fail(n.error());
    have += *n;
  }
  co_return got;
}

Task<Result<void>> dialAndSend(uint16_t port, component::tls::RealityConfig cfg) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
  if (ec) co_return Fail(Error::FromCode("connect", ec));
  auto dial = component::tls::GetRealityConn(Context::Background(), std::make_unique<TcpConn>(std::move(s)), "a.example",
                                             cfg, {"Chrome", "133"});
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  const std::string hello = "hello";
  auto w = co_await (*conn)->Write(std::as_bytes(std::span(hello)));
  if (!w) co_return Fail(w.error());
  // Hold the connection until the server read it.
  std::array<std::byte, 1> one;
  (void)co_await (*conn)->Read(one);
  co_return Result<void>{};
}

// Runs both ends on one loop. The client is driven from a second thread, since each side's
// handshake waits for the other and running acceptAndRead blocks this one. The single dial counted
// at the end shows that dest is contacted for an authenticated client too, not only for relayed
// ones.
TEST(NewListener, HandsOutTheAuthenticatedClient) {
  Config c = withKey(kKey, {"0a0b"});
  c.Dest = "dest.example:443";
  c.ServerNames = {"a.example"};
  auto tunnel = std::make_shared<DrainingTunnel>();
  auto b = c.Build(tunnel);
  ASSERT_TRUE(b);
  Loop loop;
  auto inner = std::make_unique<LoopbackListener>(loop.io());
  // Read before inner is moved into the wrapper, after which the pointer is null.
  const uint16_t port = inner->port();
  NetListenerPtr l = (*b)->NewListener(std::move(inner));
  // The client's view of the key: the public half of the configured private key.
  const auto& priv = (*b)->ServerConfig().PrivateKey;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  component::tls::RealityConfig rc;
  // In and out: the call reads it as the room in the buffer and writes back the key length, 32 for
  // X25519.
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, rc.PublicKey.data(), &len);
  EVP_PKEY_free(k);
  rc.ShortID = {0x0a, 0x0b};
  auto client = std::async(std::launch::async, [&] { return loop.Run(dialAndSend(port, rc)); });
  auto got = loop.Run(acceptAndRead(l.get()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello");
  EXPECT_EQ(tunnel->dials.load(), 1) << "dest is dialled through the dispatcher";
  (void)l->Close();
  (void)client.wait_for(std::chrono::seconds(5));
}

}  // namespace
}  // namespace lunvo::listener::reality
