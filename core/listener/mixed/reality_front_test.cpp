// REALITY in front of the mixed listener (started directly and from a listeners entry): our
// REALITY client is served as a proxy client and reaches nginx through the dispatcher; every
// other client is taken to the dest site (a TLS nginx) and sees that site, certificate and page.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "component/tls/reality.h"
#include "component/tlsclient/peer_test_util.h"
#include "listener/manager/manager.h"
#include "listener/mixed/mixed.h"
#include "listener/testing/listener_testing.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::mixed {
namespace {

using listener::testing::Curl;
namespace tls = component::tls;

struct X25519Pair {
  std::array<uint8_t, 32> priv{}, pub{};
  X25519Pair() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    size_t len = 32;
    EVP_PKEY_get_raw_private_key(k, priv.data(), &len);
    len = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &len);
    EVP_PKEY_free(k);
  }
};

// Unpadded URL-safe Base64, as keys are written in profiles.
std::string base64url(std::span<const uint8_t> in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), int(in.size()));
  out.resize(size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

const std::array<uint8_t, 8> kShortID = {0x0a, 0x0b, 0, 0, 0, 0, 0, 0};

Task<Result<NetConnPtr>> dialLoopback(uint16_t port) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
  if (ec) co_return Fail(Error::FromCode("connect", ec));
  co_return NetConnPtr(std::make_unique<TcpConn>(std::move(s)));
}

// Opens a REALITY connection to the listener, sends one proxy request and reads the answer
// until the proxy closes.
// A client without the proof is shown dest's certificate, checked against roots.
Task<Result<std::string>> requestThroughReality(uint16_t port, tls::RealityConfig cfg, std::string request,
                                                std::shared_ptr<const tls::CertPool> roots) {
  auto raw = co_await dialLoopback(port);
  if (!raw) co_return Fail(raw.error());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto dial = tls::GetRealityConn(ctx, std::move(*raw), "localhost", cfg, {"Chrome", "133"}, roots);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  auto w = co_await (*conn)->Write(std::as_bytes(std::span(request)));
  if (!w) co_return Fail(w.error());
  (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::string got;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*conn)->Close();
  co_return got;
}

// How the listener is started: the front directly, or a "mixed" entry of the listeners list
// with its "reality-config" map.
enum class StartedBy { Front, Entry };

class RealityFrontTest : public ::testing::TestWithParam<StartedBy> {
protected:
  void SetUp() override {
    nginx = std::make_unique<lunvo::testing::Nginx>(lunvo::testing::Nginx::Start());
    if (nginx->port == 0) GTEST_SKIP() << "nginx not available";
    pki = component::tlsclient::testutil::MakePki(dir, "ec");
    dest = component::tlsclient::testutil::startNginx(dir, pki, "TLSv1.3");
    if (dest.port == 0) GTEST_SKIP() << "TLS nginx not available";
    const std::string destAddr = "127.0.0.1:" + std::to_string(dest.port);
    std::string address;
    if (GetParam() == StartedBy::Front) {
      config::AuthServer c;
      c.Enable = true;
      c.Listen = "127.0.0.1:0";
      c.AuthStore = auth::Default();
      c.RealityConfig.Dest = destAddr;
      c.RealityConfig.PrivateKey = base64url(key.priv);
      c.RealityConfig.ShortID = {"0a0b"};
      c.RealityConfig.ServerNames = {"localhost"};
      auto l = NewWithConfig(c, *tunnel::DefaultTunnel());
      ASSERT_TRUE(l) << l.error().message();
      address = (*l)->Address();
      close = [l = *l] { (void)l->Close(); };
    } else {
      const std::string entry = "{type: mixed, name: r, listen: 127.0.0.1, port: 0, reality-config: {dest: '" +
                                destAddr + "', private-key: '" + base64url(key.priv) +
                                "', short-id: ['0a0b'], server-names: [localhost]}}";
      auto l = ParseListener(YAML::Load(entry));
      ASSERT_TRUE(l) << l.error().message();
      ASSERT_TRUE((*l)->Listen(*tunnel::DefaultTunnel()));
      address = (*l)->Address();
      close = [l = *l] { (void)l->Close(); };
    }
    port = uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
  }
  void TearDown() override {
    if (close) close();
  }
  std::string proxyRequest() const {
    const std::string host = "127.0.0.1:" + std::to_string(nginx->port);
    return "GET http://" + host + "/ok HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  }

  listener::testing::ScopedDirect direct;
  std::unique_ptr<lunvo::testing::Nginx> nginx;
  component::tls::tlstest::TempDir dir;
  component::tlsclient::testutil::Pki pki;
  component::tlsclient::testutil::Server dest;
  X25519Pair key;
  std::function<void()> close;
  uint16_t port = 0;
  // Runs the clients on the process-wide runtime: a client that fails the proof leaves a
  // fallback exchange running on its executor after the test has ended.
  template <class T>
  T run(Task<T> t) {
    return RunSync(asio::make_strand(DefaultRuntime().executor()), std::move(t));
  }
};

TEST_P(RealityFrontTest, RealityClientIsServedAsAProxyClient) {
  tls::RealityConfig cfg{.PublicKey = key.pub, .ShortID = kShortID};
  auto got = run(requestThroughReality(port, cfg, proxyRequest(), pki.roots));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;
  EXPECT_TRUE(got->ends_with("\r\n\r\nok")) << *got;
  EXPECT_EQ(nginx->WaitRequestCount(1), 1);
}

// Clients without the key or a listed short id never reach the proxy: they get the dest site.
TEST_P(RealityFrontTest, UnprovenRealityClientsAreTakenToDest) {
  X25519Pair other;
  const struct {
    const char* name;
    tls::RealityConfig cfg;
  } cases[] = {
      {"wrong_key", {.PublicKey = other.pub, .ShortID = kShortID}},
      {"unlisted_short_id", {.PublicKey = key.pub, .ShortID = {1, 2, 3, 4, 5, 6, 7, 8}}},
  };
  for (const auto& c : cases) {
    auto got = run(requestThroughReality(port, c.cfg, proxyRequest(), pki.roots));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "REALITY authentication failed") << c.name;
  }
  EXPECT_EQ(nginx->RequestCount(), 0);
}

TEST_P(RealityFrontTest, OtherClientsReachTheDestServer) {
  const std::string p = std::to_string(port);
  // A browser-like TLS client sees the dest site, its certificate valid for "localhost".
  auto tlsClient = Curl({"-s", "--cacert", pki.ca_file, "--resolve", "localhost:" + p + ":127.0.0.1",
                         "https://localhost:" + p + "/"});
  EXPECT_EQ(tlsClient.exitCode, 0);
  EXPECT_EQ(tlsClient.out, "served over tls\n");
  // Plain proxy clients are not served on this port either.
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx->port) + "/ok";
  auto http = Curl({"-s", "--max-time", "5", "--proxy", "http://127.0.0.1:" + p, url});
  EXPECT_NE(http.out, "ok");
  auto socks = Curl({"-s", "--max-time", "5", "--proxy", "socks5h://127.0.0.1:" + p, url});
  EXPECT_NE(socks.out, "ok");
  EXPECT_EQ(nginx->RequestCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Starts, RealityFrontTest, ::testing::Values(StartedBy::Front, StartedBy::Entry),
                         [](const auto& info) { return info.param == StartedBy::Front ? "Front" : "Entry"; });

}  // namespace
}  // namespace lunvo::listener::mixed
