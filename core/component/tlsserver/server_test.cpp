// Our TLS 1.3 server with our client: both sides of the hybrid group, the classic one, and the client's certificate check of what the server presents.
#include "component/tlsserver/server.h"

#include <gtest/gtest.h>

#include <future>

#include "component/tlsclient/peer_test_util.h"

namespace lunvo::component::tlsserver {
namespace {

using namespace tlsclient::testutil;

// Accepts one connection, runs the server handshake on it and echoes what it reads. A failure up
// to the end of the handshake is returned as an error, while a failed read or write afterwards
// just ends the loop with success, since that is how the client's close shows up here. acc is held
// by reference and must outlive the coroutine.
Task<Result<void>> serveOnce(asio::ip::tcp::acceptor& acc, ServerIdentity id) {
  auto [ec, sock] = co_await acc.async_accept(use_result);
  if (ec) co_return Fail(Error::FromCode("accept", ec));
  NetConnPtr raw = std::make_unique<TcpConn>(std::move(sock));
  auto flight = co_await ReadClientHello(*raw, nullptr);
  if (!flight) co_return Fail(flight.error());
  auto hello = ParseClientHello(flight->message);
  if (!hello) co_return Fail(hello.error());
  // The connection moves into the handshake, which hands it back in its result. Bytes read past
  // the hello must go along, as they can no longer be read from the socket.
  auto hs = ServerHandshake(std::move(raw), std::move(*hello), std::move(flight->rest), id);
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

struct Got {
  std::string echo;
  uint16_t group = 0;
  uint16_t suite = 0;
};

Task<Result<Got>> echo(uint16_t port, tlsclient::Config cfg, tlsclient::ClientHelloID id) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
  if (ec) co_return Fail(Error::FromCode("connect", ec));
  tlsclient::UConn conn(std::make_unique<TcpConn>(std::move(s)), cfg, id);
  auto hs = co_await conn.Handshake();
  if (!hs) co_return Fail(hs.error());
  const std::string ping = "echo through our TLS server";
  auto w = co_await conn.Write(std::as_bytes(std::span(ping)));
  if (!w) co_return Fail(w.error());
  Got got{std::string(ping.size(), '\0'), conn.KeyShareGroup(), 0};
  // A read may give fewer bytes than asked for, so each one fills only the part still missing:
  // after 10 of the 27 bytes, the next span covers 17.
  for (size_t have = 0; have < got.echo.size();) {
    auto r = co_await conn.Read(std::as_writable_bytes(std::span(got.echo).subspan(have)));
    if (!r) co_return Fail(r.error());
    have += *r;
  }
  (void)conn.Close();
  co_return got;
}

struct ServerCase {
  std::string name;
  tlsclient::ClientHelloID id;
  std::vector<uint16_t> suites;  // the client's, empty: the identity's
  uint16_t want_group;
  bool trusted;  // the client trusts the server's issuer
};
class ServerTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerTest, EchoesOverTheNegotiatedKeys) {
  const ServerCase& c = GetParam();
  const auto root = tls::tlstest::Issue({.common_name = "Root", .is_ca = true, .dns_names = {}, .ip_addresses = {}});
  const auto leaf = tls::tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {}, .issuer = &root});
  Loop loop;
  // Port 0 lets the system pick a free port, which is read back for the client below. The acceptor
  // listens from here on, so the client can connect even before serveOnce reaches its accept.
  asio::ip::tcp::acceptor acc{loop.io(), {asio::ip::make_address("127.0.0.1"), 0}};
  auto p = std::make_shared<std::promise<Result<void>>>();
  auto served = p->get_future();
  ServerIdentity id;
  id.certificate_der = leaf.der;
  // The identity only borrows the key. leaf is declared before loop and so is destroyed after it.
  id.key = leaf.key.get();
  asio::co_spawn(loop.io(), serveOnce(acc, std::move(id)),
                 [p](std::exception_ptr e, Result<void> r) { p->set_value(e ? Result<void>(Fail("threw")) : std::move(r)); });
  tlsclient::Config cfg;
  cfg.ServerName = "localhost";
  cfg.CipherSuites = c.suites;
  // For the untrusted case the pool gets altered leaf bytes in place of the root, so the server's
  // issuer is not among the client's roots.
  cfg.RootCAs = std::make_shared<tls::CertPool>(std::vector<std::string>{c.trusted ? root.der : leaf.der + "x"});
  auto got = loop.Run(echo(acc.local_endpoint().port(), cfg, c.id));
  if (!c.trusted) {
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("x509"), std::string::npos) << got.error().message();
    // A client that refuses the certificate never completes the handshake, so the server side has
    // to report an error too.
    EXPECT_FALSE(served.get());
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->echo, "echo through our TLS server");
  EXPECT_EQ(got->group, c.want_group);
  // Blocks until serveOnce has finished, which takes the client's close to end its echo loop.
  auto s = served.get();
  EXPECT_TRUE(s) << s.error().message();
}

// Only the newer Chrome hello is expected to settle on the hybrid group. The untrusted case has 0
// as its group because the test returns before comparing it. The names become part of the test
// names, so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Clients, ServerTest,
    ::testing::Values(ServerCase{"chrome133_hybrid", {"Chrome", "133"}, {}, tlsclient::kGroupX25519MLKEM768, true},
                      ServerCase{"chrome120_x25519", {"Chrome", "120"}, {}, tlsclient::kGroupX25519, true},
                      ServerCase{"firefox120", {"Firefox", "120"}, {}, tlsclient::kGroupX25519, true},
                      ServerCase{"plain_hello", {}, {}, tlsclient::kGroupX25519, true},
                      ServerCase{"untrusted_certificate", {"Chrome", "133"}, {}, 0, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::component::tlsserver
