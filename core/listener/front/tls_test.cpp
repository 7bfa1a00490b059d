// The listener front's TLS wrapper with ECH keys: our client with the listener's configuration
// reaches the inner name, the keys' and the combinations' errors, and keys without a
// certificate, which leave the socket plain.
#include <gtest/gtest.h>

#include <future>

#include "component/tlsclient/peer_test_util.h"
#include "component/tlsserver/ech_test_util.h"
#include "listener/front/front.h"

namespace lunvo::listener::front {
namespace {

using namespace component::tlsclient::testutil;
namespace tt = component::tls::tlstest;
namespace ts = component::tlsserver::testutil;

// The server half: takes one connection, runs the wrapper on it, echoes what a single read gives
// and returns that text. The acceptor is held by reference and must outlive the task; the wrapper
// is copied into it.
Task<Result<std::string>> serveOnce(asio::ip::tcp::acceptor& acc, ConnWrapper wrap) {
  co_await QuietCancellation();
  auto [ec, sock] = co_await acc.async_accept(use_result);
  if (ec) co_return Fail(Error::FromCode("accept", ec));
  NetConnPtr raw = std::make_unique<TcpConn>(std::move(sock));
  (void)raw->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // The five-second deadline is set before the wrapper runs, so it bounds the handshake as well as
  // the echo, and a stalled client ends this task inside the ten seconds the test waits.
  auto conn = co_await wrap(std::move(raw));
  if (!conn) co_return Fail(conn.error());
  std::array<std::byte, 64> buf;
  auto n = co_await (*conn)->Read(buf);
  if (!n) co_return Fail(n.error());
  std::string got(reinterpret_cast<const char*>(buf.data()), *n);
  auto w = co_await (*conn)->Write(std::span(buf.data(), *n));
  if (!w) co_return Fail(w.error());
  co_return got;
}

// The client half: returns the connection state only after a full round trip, so a state in hand
// means that data passed both ways and not just that the handshake ended.
Task<Result<component::tls::ConnectionState>> ping(uint16_t port, component::tlsclient::Config cfg) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
  if (ec) co_return Fail(Error::FromCode("connect", ec));
  component::tlsclient::UConn conn(std::make_unique<TcpConn>(std::move(s)), cfg, {"Chrome", "133"});
  auto hs = co_await conn.Handshake();
  if (!hs) co_return Fail(hs.error());
  const std::string msg = "ping";
  if (auto w = co_await conn.Write(std::as_bytes(std::span(msg))); !w) co_return Fail(w.error());
  std::array<std::byte, 4> back;
  // A read may give fewer bytes than asked for: with 1 and then 3 bytes, have goes 0, 1, 4 and the
  // loop ends. The bytes are not compared here; the test checks the server's copy.
  for (size_t have = 0; have < back.size();) {
    auto r = co_await conn.Read(std::span(back).subspan(have));
    if (!r) co_return Fail(r.error());
    have += *r;
  }
  auto state = conn.ConnectionState();
  (void)conn.Close();
  co_return state;
}

// GoogleTest makes a new fixture for each test, so the certificates and the ECH key are not shared
// between tests.
class FrontEchTest : public ::testing::Test {
protected:
  config::AuthServer withKeys() const {
    config::AuthServer cfg;
    cfg.Listen = "127.0.0.1:0";
    // The leaf goes first because it is the certificate that matches PrivateKey; the intermediate
    // follows so that the client can build the chain to the root.
    cfg.Certificate = pki.leaf.cert_pem + pki.intermediate.cert_pem;
    cfg.PrivateKey = pki.leaf.key_pem;
    cfg.EchKey = ts::KeysPem({&key});
    return cfg;
  }
  tt::Pki pki = tt::MakePki();
  ts::EchKey key = ts::NewEchKey(3);
};

TEST_F(FrontEchTest, OurClientReachesTheInnerName) {
  auto wrap = NewTLSWrapper(withKeys());
  ASSERT_TRUE(wrap) << wrap.error().message();
  // An empty wrapper is also a successful result, and calling an empty std::function throws, so
  // this is checked apart from the Result.
  ASSERT_TRUE(*wrap);
  Loop loop;
  // Port 0 lets the system choose a free port, which the client then reads from the acceptor. The
  // socket already listens here, so the client can connect before the server task reaches its
  // accept.
  asio::ip::tcp::acceptor acc{loop.io(), {asio::ip::make_address("127.0.0.1"), 0}};
  auto p = std::make_shared<std::promise<Result<std::string>>>();
  auto served = p->get_future();
  asio::co_spawn(loop.io(), serveOnce(acc, *wrap), [p](std::exception_ptr e, Result<std::string> r) {
    // An exception becomes a failed Result, so the future gets a value either way and the test
    // reports an error instead of waiting in vain.
    p->set_value(e ? Result<std::string>(Fail("threw")) : std::move(r));
  });
  component::tlsclient::Config cfg;
  cfg.ServerName = "localhost";
  // Only the root is trusted, so the client depends on the server to send the intermediate.
  cfg.RootCAs = std::make_shared<component::tls::CertPool>(std::vector<std::string>{pki.root.der});
  // Made from the same key that withKeys() puts into EchKey, so the server can open the hello that
  // the client seals.
  cfg.EncryptedClientHelloConfigList = ts::ListOf({&key});
  auto state = loop.Run(ping(acc.local_endpoint().port(), cfg));
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->ECHAccepted);
  ASSERT_EQ(state->PeerCertificates.size(), 2u) << "the leaf and its intermediate";
  EXPECT_EQ(state->PeerCertificates[0], pki.leaf.der);
  EXPECT_EQ(state->PeerCertificates[1], pki.intermediate.der);
  // The client can return before the server task has finished, so the wait is bounded; a bare
  // get() could block forever.
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = served.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ping");
}

// One edit to the valid configuration of withKeys() and the outcome expected of it. wraps counts
// only when error is empty, so the failing cases leave it at its default.
struct WrapperCase {
  std::string name;
  std::function<void(config::AuthServer&)> edit;
  std::string error;  // prefix of the error; empty: a wrapper (or none) is made
  bool wraps = true;
};
class FrontEchConfigTest : public FrontEchTest, public ::testing::WithParamInterface<WrapperCase> {};

TEST_P(FrontEchConfigTest, Builds) {
  const auto& c = GetParam();
  auto cfg = withKeys();
  c.edit(cfg);
  auto wrap = NewTLSWrapper(cfg);
  if (!c.error.empty()) {
    ASSERT_FALSE(wrap);
    // Only the start is compared, because the rest of a message can carry detail from the system,
    // such as the text after "or path error: ".
    EXPECT_TRUE(wrap.error().message().starts_with(c.error)) << wrap.error().message();
    return;
  }
  ASSERT_TRUE(wrap) << wrap.error().message();
  EXPECT_EQ(static_cast<bool>(*wrap), c.wraps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrontEchConfigTest,
    ::testing::Values(
        WrapperCase{"keys_and_certificate", [](config::AuthServer&) {}, "", true},
        WrapperCase{"keys_not_pem_nor_a_file", [](config::AuthServer& c) { c.EchKey = "no such keys"; },
                    "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: "},
        WrapperCase{"keys_block_empty",
                    [](config::AuthServer& c) { c.EchKey = component::tls::PemEncode("ECH KEYS", ""); },
                    "parse ECH keys failed, maybe format error:parse ECH keys: empty ECH keys"},
        // The keys are checked even when there is no certificate to serve them with.
        WrapperCase{"broken_keys_without_certificate",
                    [](config::AuthServer& c) {
                      // Clearing one of the pair is enough for NewTLSWrapper to see no
                      // certificate. It loads the ECH keys before it acts on that, so the error
                      // still comes out.
                      c.Certificate.clear();
                      c.EchKey = "no such keys";
                    },
                    "parse ECH keys failed"},
        WrapperCase{"keys_without_certificate",
                    [](config::AuthServer& c) {
                      // Here the keys load, and the missing certificate then gives an empty
                      // wrapper without an error.
                      c.Certificate.clear();
                      c.PrivateKey.clear();
                    },
                    "", false},
        WrapperCase{"keys_with_client_certificates", [](config::AuthServer& c) { c.ClientAuthType = "request"; },
                    "client-auth is unavailable with ech-key"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::listener::front
