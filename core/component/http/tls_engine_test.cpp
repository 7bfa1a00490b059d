// The engine's one TLS implementation in both roles: against itself, and against OpenSSL's own
// command line client and server, with a private root trusted through the settings' pool hook.

#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/base/socket_conn.h"
#include "component/ca/key_pair_loader.h"
#include "component/http/tls_conn.h"
#include "component/tls/tls_testing.h"
#include "testing/peers.h"

namespace lunvo::component::http {
namespace {

namespace tlstest = tls::tlstest;
using namespace std::chrono_literals;

// A private root, a "localhost" leaf it issued, and a server context serving that leaf.
struct Pki {
  tlstest::Issued root = tlstest::IssueSelfSigned("Engine Test Root", true);
  tlstest::Issued leaf = tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {}, .issuer = &root});
  tlstest::TempDir dir;

  ServerContextPtr Server(std::vector<std::string> alpn = {}) const {
    auto getter = ca::NewTLSKeyPairLoader(leaf.cert_pem, leaf.key_pem);
    EXPECT_TRUE(getter) << getter.error().message();
    tls::ServerOptions o;
    o.Certificate = std::move(*getter);
    o.ALPN = std::move(alpn);
    o.SessionIdContext = "engine-test";
    auto ctx = NewTlsServerContext(std::move(o));
    EXPECT_TRUE(ctx) << ctx.error().message();
    return *ctx;
  }
  // A client that trusts the private root only through GetRootCAs, as the engine's clients do.
  tls::Config Client(std::string name) const {
    tls::Config c;
    c.ServerName = std::move(name);
    auto pool = std::make_shared<const tls::CertPool>(std::vector<std::string>{root.der});
    c.GetRootCAs = [pool] { return pool; };
    return c;
  }
};

std::string text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

struct ServerOutcome {
  Result<void> handshake;
  std::string protocol;
  std::string received;
  Error end;
};

// Accepts one connection, serves TLS with ctx, echoes what arrives until the client's end.
Task<ServerOutcome> echoServer(asio::ip::tcp::acceptor& acc, ServerContextPtr ctx, bool closeAfterReply) {
  ServerOutcome out;
  auto [ec, sock] = co_await acc.async_accept(use_result);
  if (ec) {
    out.handshake = Fail(FromErrorCode(ec));
    co_return out;
  }
  auto t = co_await ServerHandshake(std::make_unique<TcpConn>(std::move(sock)), ctx);
  if (!t) {
    out.handshake = Fail(t.error());
    co_return out;
  }
  auto* engine = dynamic_cast<TlsConn*>(t->get());
  out.protocol = engine ? engine->NegotiatedProtocol() : "not the engine";
  std::vector<std::byte> buf(16 * 1024);
  for (;;) {
    auto n = co_await (*t)->Read(buf);
    if (!n) {
      out.end = n.error();
      break;
    }
    out.received += text(std::span(buf).first(*n));
    if (auto w = co_await (*t)->Write(std::span(buf).first(*n)); !w) {
      out.end = w.error();
      break;
    }
    if (closeAfterReply && out.received.find('\n') != std::string::npos) break;
  }
  (void)(*t)->Close();
  co_return out;
}

class TlsEngine : public ::testing::Test {
protected:
  Runtime rt{2};
  Pki pki;
};

// A client and a server of the same engine agree on ALPN, carry a large payload both ways, and
// the client's Close ends the server's read as a clean end of stream (close_notify, not a cut).
TEST_F(TlsEngine, BothRolesTalkToEachOther) {
  asio::ip::tcp::acceptor acc(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto server = asio::co_spawn(rt.executor(), echoServer(acc, pki.Server({"h2", "http/1.1"}), false), asio::use_future);
  const uint16_t port = acc.local_endpoint().port();
  std::string payload(300 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i * 7 % 26);

  auto client = RunSync(rt.executor(), [&]() -> Task<Result<std::string>> {
    asio::ip::tcp::socket sock(rt.io());
    auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
    if (ec) co_return Fail(FromErrorCode(ec));
    tls::Config cfg = pki.Client("localhost");
    cfg.NextProtos = {"http/1.1", "h2"};
    auto t = co_await ClientHandshake(std::make_unique<TcpConn>(std::move(sock)), cfg);
    if (!t) co_return Fail(t.error());
    auto* engine = dynamic_cast<TlsConn*>(t->get());
    if (!engine || engine->GetRole() != TlsConn::Role::Client) co_return Fail("not a client of the engine");
    if (engine->NegotiatedProtocol() != "h2") co_return Fail("alpn: " + engine->NegotiatedProtocol());
    if (auto w = co_await (*t)->Write(std::as_bytes(std::span(payload))); !w) co_return Fail(w.error());
    std::string echoed;
    std::vector<std::byte> buf(8 * 1024);
    while (echoed.size() < payload.size()) {
      auto n = co_await (*t)->Read(buf);
      if (!n) co_return Fail(n.error());
      echoed += text(std::span(buf).first(*n));
    }
    (void)(*t)->Close();
    co_return echoed;
  }());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE(*client == payload) << client->size();

  ASSERT_EQ(server.wait_for(10s), std::future_status::ready);
  auto out = server.get();
  ASSERT_TRUE(out.handshake) << out.handshake.error().message();
  EXPECT_EQ(out.protocol, "h2");
  EXPECT_TRUE(out.received == payload) << out.received.size();
  EXPECT_TRUE(out.end.Is(errors::EOF_())) << out.end.message();
}

// A name the certificate does not carry is refused with the client's usual text, and the
// server's handshake fails too.
TEST_F(TlsEngine, WrongHostNameIsRefused) {
  asio::ip::tcp::acceptor acc(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto server = asio::co_spawn(rt.executor(), echoServer(acc, pki.Server(), false), asio::use_future);
  const uint16_t port = acc.local_endpoint().port();
  auto client = RunSync(rt.executor(), [&]() -> Task<Result<NetConnPtr>> {
    asio::ip::tcp::socket sock(rt.io());
    auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
    if (ec) co_return Fail(FromErrorCode(ec));
    co_return co_await ClientHandshake(std::make_unique<TcpConn>(std::move(sock)), pki.Client("other.test"));
  }());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "tls: failed to verify certificate: x509: hostname mismatch");
  ASSERT_EQ(server.wait_for(10s), std::future_status::ready);
  auto out = server.get();
  EXPECT_FALSE(out.handshake);
}

// Runs a shell command under a time bound and gives everything it printed.
std::string runShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(("timeout 15 sh -c '" + cmd + "' 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// `openssl s_client` verifies the server role's chain against the private root, gets its
// echo, and sees the close_notify the server's Close sends.
TEST_F(TlsEngine, ServerRoleAgainstOpenSslClient) {
  if (!lunvo::testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl not available";
  asio::ip::tcp::acceptor acc(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto server = asio::co_spawn(rt.executor(), echoServer(acc, pki.Server({"h2", "http/1.1"}), true), asio::use_future);
  const uint16_t port = acc.local_endpoint().port();
  const std::string ca = pki.dir.Write("root.pem", pki.root.cert_pem);
  const std::string out = runShell("printf \"ping\\n\" | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                   " -servername localhost -verify_return_error -CAfile " + ca +
                                   " -alpn h2 -state -ign_eof");
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
  EXPECT_NE(out.find("\nping\n"), std::string::npos) << "the echo: " << out;
  EXPECT_NE(out.find("SSL3 alert read:warning:close notify"), std::string::npos) << out;
  ASSERT_EQ(server.wait_for(10s), std::future_status::ready);
  auto got = server.get();
  ASSERT_TRUE(got.handshake) << got.handshake.error().message();
  EXPECT_EQ(got.protocol, "h2");
  EXPECT_EQ(got.received, "ping\n");
}

// The client role against `openssl s_server -rev` (it answers each line reversed): the private
// root through the pool hook, the answer arrives, and Close sends close_notify, which the
// server reports.
TEST_F(TlsEngine, ClientRoleAgainstOpenSslServer) {
  if (!lunvo::testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl not available";
  const uint16_t port = lunvo::testing::FreePort(false);
  const std::string cert = pki.dir.Write("leaf.pem", pki.leaf.cert_pem);
  const std::string key = pki.dir.Write("key.pem", pki.leaf.key_pem);
  std::promise<std::string> printed;
  std::thread peer([&] {
    printed.set_value(runShell("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + cert +
                               " -key " + key + " -naccept 1 -rev -state"));
  });
  Result<void> sent = Fail("never connected");
  for (int i = 0; i < 100 && !sent; ++i) {
    sent = RunSync(rt.executor(), [&]() -> Task<Result<void>> {
      asio::ip::tcp::socket sock(rt.io());
      auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
      if (ec) co_return Fail(FromErrorCode(ec));
      auto t = co_await ClientHandshake(std::make_unique<TcpConn>(std::move(sock)), pki.Client("localhost"));
      if (!t) co_return Fail(t.error());
      const std::string line = "hello from the engine\n";
      if (auto w = co_await (*t)->Write(std::as_bytes(std::span(line))); !w) co_return Fail(w.error());
      std::string answer;
      std::vector<std::byte> buf(1024);
      while (answer.find('\n') == std::string::npos) {
        auto n = co_await (*t)->Read(buf);
        if (!n) co_return Fail(n.error());
        answer += text(std::span(buf).first(*n));
      }
      (void)(*t)->Close();
      if (answer != "enigne eht morf olleh\n") co_return Fail("answer: " + answer);
      co_return Result<void>{};
    }());
    if (!sent && sent.error().message().starts_with("tls")) break;  // a TLS failure is the answer
    if (!sent) std::this_thread::sleep_for(50ms);
  }
  auto fut = printed.get_future();
  const bool done = fut.wait_for(20s) == std::future_status::ready;
  peer.join();
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(done);
  const std::string out = fut.get();
  EXPECT_NE(out.find("SSL3 alert read:warning:close notify"), std::string::npos) << out;
}

}  // namespace
}  // namespace lunvo::component::http
