/*
 * Drives HttpRequest against an in-memory dispatcher and a local nginx, and checks the spelling of
 * header names. The inner dial and the certificate pool are process-wide, so a test that changes
 * them puts them back right after its request, before an ASSERT can end it early. Tests that need
 * nginx are skipped when it does not start.
 */
#include "component/resource/http_request.h"

#include <gtest/gtest.h>

#include <fstream>

#include "component/ca/pool.h"
#include "component/tls/tls_testing.h"
#include "testing/peers.h"

namespace lunvo::component::resource {
namespace {

// A dispatcher stand-in: records what enters and answers every connection with one response.
class AnsweringTunnel final : public constant::Tunnel {
public:
  void HandleTCPConn(NetConnPtr&& conn, constant::MetadataPtr metadata) override {
    {
      // Connections may arrive on a runtime thread while the test thread looks at seen, so both
      // sides take mu.
      std::lock_guard lk(mu);
      seen.push_back(*metadata);
    }
    // The answer runs as its own coroutine, so this call returns at once and the dialer can hand
    // its end of the pipe to the client that will write the request.
    asio::co_spawn(DefaultRuntime().executor(), serve(std::move(conn)), logOnError);
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { std::abort(); }

  // Static and owning conn, so it does not need the tunnel to stay alive.
  static Task<void> serve(NetConnPtr conn) {
    std::string req;
    std::vector<std::byte> buf(4096);
    // The head may come in several reads; the blank line ends it. The requests sent here have no
    // body to wait for.
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await conn->Read(buf);
      // A read error or an end of stream before the blank line gives no answer.
      if (!n || *n == 0) co_return;
      req.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\ninner";
    (void)co_await conn->Write(std::as_bytes(std::span(resp.data(), resp.size())));
    (void)conn->Close();
  }

  std::mutex mu;
  std::vector<constant::Metadata> seen;
};

template <typename T>
T run(Task<T> t) {
  return RunSync(DefaultRuntime().executor(), std::move(t));
}

TEST(HttpRequest, EntersDispatcherAsInnerConnection) {
  auto tunnel = std::make_shared<AnsweringTunnel>();
  SetInnerDialer(NewTunnelInnerDialer(tunnel, [] { return true; }));
  // Names under .invalid never resolve, so a direct dial could not succeed here; the lower-case
  // method is upper-cased on the way.
  auto r = run(HttpRequest(Context::Background(), "http://sub.example.invalid:8080/list", "get", {}, std::nullopt,
                           {WithSpecialProxy("via")}));
  SetInnerDialer(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, "inner");
  std::lock_guard lk(tunnel->mu);
  ASSERT_EQ(tunnel->seen.size(), 1u);
  EXPECT_EQ(tunnel->seen[0].Type, constant::Type::Inner);
  // The name arrives unresolved, because only system trust looks it up before the dispatcher.
  EXPECT_EQ(tunnel->seen[0].Host, "sub.example.invalid");
  EXPECT_EQ(tunnel->seen[0].DstPort, 8080);
  EXPECT_EQ(tunnel->seen[0].SpecialProxy, "via");
}

// With admits false the dial is refused with the tag, and the body "ok" can only have come from
// nginx over the direct connection.
TEST(HttpRequest, RefusedDispatcherFallsBackToDirect) {
  auto nginx = lunvo::testing::Nginx::Start();
  if (nginx.port == 0) GTEST_SKIP() << "nginx unavailable";
  auto tunnel = std::make_shared<AnsweringTunnel>();
  SetInnerDialer(NewTunnelInnerDialer(tunnel, [] { return false; }));
  SetUA("lunvo-test-agent");
  auto r = run(HttpRequest(Context::Background(), fmt::format("http://127.0.0.1:{}/ok", nginx.port), "GET", {},
                           std::nullopt));
  SetInnerDialer(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, "ok");
  std::lock_guard lk(tunnel->mu);
  // The refusal comes before HandleTCPConn, so the tunnel must have seen nothing.
  EXPECT_TRUE(tunnel->seen.empty());
}

TEST(HttpRequest, TooManyRedirectsFail) {
  auto nginx = lunvo::testing::Nginx::StartWith("    location = /loop { return 302 /loop; }\n");
  if (nginx.port == 0) GTEST_SKIP() << "nginx unavailable";
  auto r = run(HttpRequest(Context::Background(), fmt::format("http://127.0.0.1:{}/loop", nginx.port), "GET", {},
                           std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stopped after 10 redirects");
  // The first request and the 10 followed redirects make 11; a twelfth must not be sent.
  EXPECT_EQ(nginx.WaitRequestCount(11), 11);
}

// Provider and geodata downloads over https trust a profile's custom certificates: nginx serves
// a chain from a test root that only the engine pool holds.
TEST(HttpRequest, HttpsTrustsCustomCertificates) {
  namespace tt = tls::tlstest;
  const tt::Pki pki = tt::MakePki();
  tt::TempDir dir;
  // nginx wants the server's own certificate first in the file, then the intermediate.
  const std::string cert = dir.Write("cert.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
  const std::string key = dir.Write("key.pem", pki.leaf.key_pem);
  const uint16_t tlsPort = lunvo::testing::FreePort(false);
  auto nginx = lunvo::testing::Nginx::StartWith(fmt::format("    listen 127.0.0.1:{} ssl;\n"
                                                            "    ssl_certificate {};\n    ssl_certificate_key {};\n"
                                                            "    location = /ok {{ return 200 \"ok\"; }}\n",
                                                            tlsPort, cert, key));
  if (nginx.port == 0) GTEST_SKIP() << "nginx unavailable";
  ASSERT_TRUE(lunvo::testing::WaitTcp(tlsPort));
  const std::string url = fmt::format("https://127.0.0.1:{}/ok", tlsPort);

  // Starts from a pool without the test root, so the first request shows that the chain is refused
  // until the root is added.
  ca::ResetCertificate();
  auto refused = run(HttpRequest(Context::Background(), url, "GET", {}, std::nullopt));
  ASSERT_FALSE(refused) << "a root in no pool was trusted";
  // The reason is checked too, as a failed connection would also give an error.
  EXPECT_NE(refused.error().message().find("x509: unable to get local issuer certificate"), std::string::npos)
      << refused.error().message();

  ASSERT_TRUE(ca::AddCertificate(pki.root.cert_pem));
  // Each HttpRequest builds its TLS configuration and client anew, so this request sees the added
  // root and makes its own handshake.
  auto r = run(HttpRequest(Context::Background(), url, "GET", {}, std::nullopt));
  ca::ResetCertificate();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, "ok");
}

TEST(HttpRequest, CanonicalHeaderKeys) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("IF-NONE-MATCH"), "If-None-Match");
  EXPECT_EQ(CanonicalHeaderKey("x"), "X");
}

}  // namespace
}  // namespace lunvo::component::resource
