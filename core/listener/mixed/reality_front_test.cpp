// REALITY in front of the mixed listener (started directly and from a listeners entry): our
// REALITY client is served as a proxy client and reaches nginx through the dispatcher; every
// other client is taken to the dest site (a TLS nginx) and sees that site, certificate and page.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "component/tls/reality.h"
#include "component/tlsclient/peer_test_util.h"
#include "listener/manager/manager.h"
#include "listener/mixed/mixed.h"
#include "listener/testing/handshake_deadline.h"
#include "listener/testing/listener_testing.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::mixed {
namespace {

using listener::testing::Curl;
using listener::testing::ScopedHandshakeTimeout;
using listener::testing::SlowClients;
using namespace std::chrono_literals;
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

// ---- handshake deadline ----

constexpr auto kDeadline = 400ms;

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

// Connects, waits before sending its hello, passes REALITY, sends the first line of a proxy
// request and nothing more; gives how long after its connect the listener closed it.
Task<Result<std::chrono::milliseconds>> stallBehindReality(uint16_t port, tls::RealityConfig cfg,
                                                           std::chrono::milliseconds before,
                                                           std::shared_ptr<const tls::CertPool> roots) {
  const auto start = std::chrono::steady_clock::now();
  auto raw = co_await dialLoopback(port);
  if (!raw) co_return Fail(raw.error());
  co_await Sleep(before);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto dial = tls::GetRealityConn(ctx, std::move(*raw), "localhost", cfg, {"Chrome", "133"}, roots);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  const std::string line = "CONNECT 127.0.0.1:1 HTTP/1.1\r\n";
  auto w = co_await (*conn)->Write(std::as_bytes(std::span(line)));
  if (!w) co_return Fail(w.error());
  (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::array<std::byte, 256> buf;
  for (;;) {
    auto n = co_await (*conn)->Read(buf);
    if (n) continue;
    if (n.error().Timeout()) co_return Fail("still open 10 s after the head stalled");
    co_return since(start);
  }
}

// A REALITY client that opens a tunnel to the echo at once, idles, then echoes a ping.
Task<Result<std::string>> tunnelAfterIdle(uint16_t port, tls::RealityConfig cfg, uint16_t echoPort,
                                          std::chrono::milliseconds idle, std::shared_ptr<const tls::CertPool> roots) {
  auto raw = co_await dialLoopback(port);
  if (!raw) co_return Fail(raw.error());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto dial = tls::GetRealityConn(ctx, std::move(*raw), "localhost", cfg, {"Chrome", "133"}, roots);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + idle + std::chrono::seconds(10));
  const std::string head = "CONNECT 127.0.0.1:" + std::to_string(echoPort) + " HTTP/1.1\r\n\r\n";
  auto w = co_await (*conn)->Write(std::as_bytes(std::span(head)));
  if (!w) co_return Fail(w.error());
  std::string got;
  std::array<std::byte, 256> buf;
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) co_return Fail(Errorf("tunnel reply: %w", n.error()));
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_await Sleep(idle);
  const std::string ping = "ping";
  w = co_await (*conn)->Write(std::as_bytes(std::span(ping)));
  if (!w) co_return Fail(w.error());
  got.clear();
  while (got.size() < ping.size()) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) co_return Fail(Errorf("echo: %w", n.error()));
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*conn)->Close();
  co_return got;
}

// A plain TLS client taken to dest: handshakes with the site, idles, then asks for its page.
Task<Result<std::string>> fetchFromDestAfterIdle(uint16_t port, std::chrono::milliseconds idle,
                                                 std::shared_ptr<const tls::CertPool> roots) {
  auto raw = co_await dialLoopback(port);
  if (!raw) co_return Fail(raw.error());
  (void)(*raw)->SetDeadline(std::chrono::steady_clock::now() + idle + std::chrono::seconds(10));
  component::tlsclient::Config cfg;
  cfg.ServerName = "localhost";
  cfg.RootCAs = roots;
  auto conn = std::make_unique<component::tlsclient::UConn>(std::move(*raw), cfg, component::tlsclient::ClientHelloID{"Chrome", "133"});
  auto h = co_await conn->Handshake();
  if (!h) co_return Fail(Errorf("handshake with dest: %w", h.error()));
  co_await Sleep(idle);
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  auto w = co_await conn->Write(std::as_bytes(std::span(request)));
  if (!w) co_return Fail(w.error());
  std::string got;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)conn->Close();
  co_return got;
}

// Reading the hello is bounded: a client that sends nothing, or trickles a handshake record,
// is closed at the deadline rather than held (or relayed to dest) for as long as it likes.
TEST_P(RealityFrontTest, StalledHellosAreClosedAtTheDeadline) {
  ScopedHandshakeTimeout timeout(kDeadline);
  struct Case {
    const char* name;
    std::string prefix;
    std::chrono::milliseconds trickle{0};
  };
  const Case cases[] = {
      {"NothingSent", ""},
      // A handshake record of 512 bytes that arrives one byte at a time.
      {"TricklingClientHello", std::string("\x16\x03\x01\x02\x00\x01", 6), 50ms},
  };
  for (const auto& c : cases) {
    SlowClients client(port, 1, c.prefix, c.trickle);
    ASSERT_EQ(client.Connected(), 1u) << c.name;
    const auto life = client.WaitAllClosed(kDeadline + 4s);
    if (!life) {
      ADD_FAILURE() << c.name << ": still open long after the handshake deadline";
      continue;
    }
    EXPECT_GE(*life, kDeadline - 50ms) << c.name;
    EXPECT_LE(*life, kDeadline + 2s) << c.name;
  }
}

// The deadline runs from the accept through REALITY and the proxy handshake behind it: a
// client slow with its hello and then silent after its first request line is closed at the
// deadline counted from its connect, not given a fresh one once REALITY is done.
TEST_P(RealityFrontTest, ProxyHandshakeBehindRealitySharesTheDeadline) {
  constexpr auto deadline = 1200ms;
  constexpr auto before = 900ms;
  ScopedHandshakeTimeout timeout(deadline);
  tls::RealityConfig cfg{.PublicKey = key.pub, .ShortID = kShortID};
  auto life = run(stallBehindReality(port, cfg, before, pki.roots));
  ASSERT_TRUE(life) << life.error().message();
  EXPECT_GE(*life, deadline - 50ms);
  EXPECT_LT(*life, deadline + 600ms) << "the deadline started again after REALITY";
}

// What is handed on is not cut by the deadline: a client taken to dest (the site keeps its own
// time-outs), and a REALITY client whose proxy handshake came in time.
TEST_P(RealityFrontTest, HandedOnConnectionsOutliveTheDeadline) {
  auto echo = lunvo::testing::SocatTcpEcho::Start();
  if (echo.port == 0) GTEST_SKIP() << "socat not available";
  ScopedHandshakeTimeout timeout(kDeadline);
  auto page = run(fetchFromDestAfterIdle(port, 3 * kDeadline, pki.roots));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->ends_with("served over tls\n")) << *page;
  tls::RealityConfig cfg{.PublicKey = key.pub, .ShortID = kShortID};
  auto echoed = run(tunnelAfterIdle(port, cfg, echo.port, 3 * kDeadline, pki.roots));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, "ping");
}

INSTANTIATE_TEST_SUITE_P(Starts, RealityFrontTest, ::testing::Values(StartedBy::Front, StartedBy::Entry),
                         [](const auto& info) { return info.param == StartedBy::Front ? "Front" : "Entry"; });

}  // namespace
}  // namespace lunvo::listener::mixed
