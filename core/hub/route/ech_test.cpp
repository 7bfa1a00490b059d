// The controller's TLS server with ECH keys, reached by our own ECH client: the inner name
// served with HTTP/1.1 and HTTP/2 by ALPN, a stale configuration answered with retry_configs,
// a client without ECH served as before, and keys that cannot be loaded leaving no TLS server.
#include <gtest/gtest.h>

#include "component/tlsclient/ech_hello.h"
#include "component/tlsclient/peer_test_util.h"
#include "component/tlsserver/ech_test_util.h"
#include "hub/route/route.h"

namespace lunvo::hub::route {
namespace {

using namespace component::tlsclient::testutil;
namespace tt = component::tls::tlstest;
namespace ts = component::tlsserver::testutil;

// Starts the controller's TLS listener on a loopback port and connects to it with the project's
// own TLS client, checking the handshake state and the answer to one request. Tests that connect
// call ReCreateServer first, then take the bound port from TLSAddress, then run visit on the
// fixture's loop. The fixture's pki and key feed both sides: withKeys gives them to the server,
// while client trusts the same root and is handed the matching ECH list, a stale one or none.
struct Visit {
  component::tls::ConnectionState state;
  std::string reply;  // the response to GET /version over HTTP/1.1 ("" when ALPN chose h2)
};

Task<Result<Visit>> visit(uint16_t port, component::tlsclient::Config cfg) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
  if (ec) co_return Fail(Error::FromCode("connect", ec));
  // The deadline has to be set while tcp is still held here, since conn takes the connection over
  // right after.
  auto tcp = std::make_unique<TcpConn>(std::move(s));
  (void)tcp->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  component::tlsclient::UConn conn(std::move(tcp), cfg, {"Chrome", "133"});
  auto hs = co_await conn.Handshake();
  // The handshake error is passed on unchanged, because the stale configuration test reads the
  // retry configurations out of it.
  if (!hs) co_return Fail(hs.error());
  Visit v{conn.ConnectionState(), ""};
  // HTTP/1.1 text means nothing to an h2 peer, so after choosing h2 the visit ends with the
  // handshake state alone.
  if (v.state.NegotiatedProtocol != "h2") {
    // The bearer token must equal the Secret set in withKeys, and "Connection: close" lets the
    // read loop below run until the server ends the stream.
    const std::string req = "GET /version HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer s3cret\r\nConnection: close\r\n\r\n";
    if (auto w = co_await conn.Write(std::as_bytes(std::span(req))); !w) co_return Fail(w.error());
    std::array<std::byte, 4096> buf;
    while (true) {
      auto n = co_await conn.Read(buf);
      // The end of the stream and a read error both stop the loop, so a cut reply shows up only
      // when a test checks its text.
      if (!n) break;
      v.reply.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
  (void)conn.Close();
  co_return v;
}

class ControllerEchTest : public ::testing::Test {
protected:
  // The server is reached through free functions and not owned by the fixture, so it is recreated
  // from a default Config to drop this test's keys and secret.
  void TearDown() override { ReCreateServer(Config{}); }
  // Port 0 lets the system pick a free port, which port() reads back. The intermediate follows the
  // leaf so that a client knowing only the root can build the chain.
  Config withKeys() const {
    Config cfg;
    cfg.Secret = "s3cret";
    cfg.TLSAddr = "127.0.0.1:0";
    cfg.Certificate = pki.leaf.cert_pem + pki.intermediate.cert_pem;
    cfg.PrivateKey = pki.leaf.key_pem;
    cfg.EchKey = ts::KeysPem({&key});
    return cfg;
  }
  component::tlsclient::Config client(std::vector<std::string> alpn, std::optional<std::vector<uint8_t>> list) const {
    component::tlsclient::Config cfg;
    cfg.ServerName = "localhost";
    cfg.RootCAs = std::make_shared<component::tls::CertPool>(std::vector<std::string>{pki.root.der});
    cfg.NextProtos = std::move(alpn);
    if (list) cfg.EncryptedClientHelloConfigList = *list;
    return cfg;
  }
  uint16_t port() const {
    const std::string addr = TLSAddress();
    return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  tt::Pki pki = tt::MakePki();
  ts::EchKey key = ts::NewEchKey(5, {{1, 1}}, false, "front.example");
  Loop loop;
};

TEST_F(ControllerEchTest, OurECHClientReachesTheController) {
  ReCreateServer(withKeys());
  ASSERT_FALSE(TLSAddress().empty());
  auto http1 = loop.Run(visit(port(), client({"http/1.1"}, ts::ListOf({&key}))));
  ASSERT_TRUE(http1) << http1.error().message();
  EXPECT_TRUE(http1->state.ECHAccepted);
  EXPECT_EQ(http1->state.PeerCertificates.front(), pki.leaf.der);
  EXPECT_TRUE(http1->reply.starts_with("HTTP/1.1 200")) << http1->reply;
  EXPECT_NE(http1->reply.find("\"version\""), std::string::npos) << http1->reply;

  // ALPN on the inner hello: the controller prefers h2.
  auto h2 = loop.Run(visit(port(), client({"h2", "http/1.1"}, ts::ListOf({&key}))));
  ASSERT_TRUE(h2) << h2.error().message();
  EXPECT_TRUE(h2->state.ECHAccepted);
  EXPECT_EQ(h2->state.NegotiatedProtocol, "h2");

  // Without ECH the controller answers as it always did.
  auto plain = loop.Run(visit(port(), client({"http/1.1"}, std::nullopt)));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->state.ECHAccepted);
  EXPECT_TRUE(plain->reply.starts_with("HTTP/1.1 200")) << plain->reply;
}

TEST_F(ControllerEchTest, StaleConfigurationGetsTheControllersConfigurations) {
  ReCreateServer(withKeys());
  ASSERT_FALSE(TLSAddress().empty());
  // The client's configuration carries the public name the certificate covers.
  const auto stale = ts::NewEchKey(5, {{1, 1}}, false, "localhost");
  auto got = loop.Run(visit(port(), client({"http/1.1"}, ts::ListOf({&stale}))));
  ASSERT_FALSE(got);
  auto retry = component::tlsclient::ECHRetryConfigs(got.error());
  ASSERT_TRUE(retry) << got.error().message();
  // The list handed back is the one built from the server's own key, so a client could retry with
  // it.
  EXPECT_EQ(*retry, ts::ListOf({&key}));
}

TEST_F(ControllerEchTest, KeysThatCannotBeLoadedLeaveNoTLSServer) {
  auto cfg = withKeys();
  cfg.EchKey = "no such keys";
  ReCreateServer(cfg);
  EXPECT_TRUE(TLSAddress().empty());
  // Starts again from good keys, so that the client authentication setting is the only thing left
  // to keep the listener away.
  cfg = withKeys();
  cfg.ClientAuthType = "require-any";
  ReCreateServer(cfg);
  EXPECT_TRUE(TLSAddress().empty());
}

}  // namespace
}  // namespace lunvo::hub::route
