// The protocol servers' TLS front with ECH keys: our client with the server's configuration
// reaches the inner name through it, a client without ECH is still served, and keys that do
// not load fail the front's start with the loader's text.
#include <gtest/gtest.h>

#include "component/tlsclient/peer_test_util.h"
#include "component/tlsserver/ech_test_util.h"
#include "listener/sing_vmess/server_front.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::sing_vmess {
namespace {

using namespace component::tlsclient::testutil;
namespace tt = component::tls::tlstest;
namespace ts = component::tlsserver::testutil;

// Echoes what it reads until the client closes.
Task<void> echo(NetConnPtr conn) {
  (void)conn->SetDeadline(kNoDeadline);
  std::array<std::byte, 64> buf;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n || *n == 0) break;
    // Only the *n bytes just read go back, not the whole buffer.
    if (auto w = co_await conn->Write(std::span(buf.data(), *n)); !w) break;
  }
  (void)conn->Close();
}

// Returns the TLS state only after "ping" has come back, so a success shows that data passes both
// ways and not just that the handshake ended.
Task<Result<component::tls::ConnectionState>> ping(uint16_t port, component::tlsclient::Config cfg) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
  if (ec) co_return Fail(Error::FromCode("connect", ec));
  component::tlsclient::UConn conn(std::make_unique<TcpConn>(std::move(s)), cfg, {"Chrome", "133"});
  if (auto hs = co_await conn.Handshake(); !hs) co_return Fail(hs.error());
  const std::string msg = "ping";
  if (auto w = co_await conn.Write(std::as_bytes(std::span(msg))); !w) co_return Fail(w.error());
  std::array<char, 4> back{};
  // A read may return fewer bytes than asked for: after 1 byte, have is 1 and the next read gets
  // room for the remaining 3.
  for (size_t have = 0; have < back.size();) {
    auto r = co_await conn.Read(std::as_writable_bytes(std::span(back)).subspan(have));
    if (!r) co_return Fail(r.error());
    if (*r == 0) co_return Fail("closed before the echo");
    have += *r;
  }
  if (std::string(back.data(), back.size()) != msg) co_return Fail("wrong echo");
  auto state = conn.ConnectionState();
  (void)conn.Close();
  co_return state;
}

class FrontEchTest : public ::testing::Test {
protected:
  FrontConfig withKeys() const {
    FrontConfig cfg;
    // Port 0 lets the system pick a free port; portOf() reads the real one from AddrList().
    cfg.Listen = "127.0.0.1:0";
    // The intermediate has to be sent along with the leaf, because the client trusts only the
    // root.
    cfg.Certificate = pki.leaf.cert_pem + pki.intermediate.cert_pem;
    cfg.PrivateKey = pki.leaf.key_pem;
    cfg.EchKey = ts::KeysPem({&key});
    return cfg;
  }
  component::tlsclient::Config client(bool withEch) const {
    component::tlsclient::Config cfg;
    cfg.ServerName = "localhost";
    cfg.RootCAs = std::make_shared<component::tls::CertPool>(std::vector<std::string>{pki.root.der});
    if (withEch) cfg.EncryptedClientHelloConfigList = ts::ListOf({&key});
    return cfg;
  }
  static uint16_t portOf(const ServerFront& f) {
    auto addr = f.AddrList().at(0);
    return uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  // gtest builds a new fixture object for each test, so the server and client of one test share
  // this PKI and key.
  tt::Pki pki = tt::MakePki();
  ts::EchKey key = ts::NewEchKey(7);
};

TEST_F(FrontEchTest, OurEchClientAndAPlainClientAreBothServed) {
  auto front = ServerFront::New(withKeys(), *tunnel::DefaultTunnel(), echo);
  ASSERT_TRUE(front) << front.error().message();
  EXPECT_TRUE((*front)->Secured());
  Loop loop;
  // One front serves both rounds, so the plain client meets the very server that has just opened
  // an ECH hello.
  for (bool withEch : {true, false}) {
    auto state = loop.Run(ping(portOf(**front), client(withEch)));
    ASSERT_TRUE(state) << withEch << ": " << state.error().message();
    // Equality checks both directions: the ECH client must be accepted and the plain one must not
    // report acceptance.
    EXPECT_EQ(state->ECHAccepted, withEch);
    ASSERT_FALSE(state->PeerCertificates.empty());
    EXPECT_EQ(state->PeerCertificates[0], pki.leaf.der);
  }
  (void)(*front)->Close();
}

TEST_F(FrontEchTest, KeysThatDoNotLoadFailTheStart) {
  auto cfg = withKeys();
  // Certificate and private key stay as in the working setup, so the ECH text is the one thing
  // changed.
  cfg.EchKey = "no such keys";
  auto front = ServerFront::New(cfg, *tunnel::DefaultTunnel(), echo);
  ASSERT_FALSE(front);
  // Only the prefix is compared, so the rest of the loader's message may vary.
  EXPECT_TRUE(front.error().message().starts_with("parse ECH keys failed")) << front.error().message();
}

}  // namespace
}  // namespace lunvo::listener::sing_vmess
