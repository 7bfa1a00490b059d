// The ShadowTLS server of every version against our own client of that version, in front of a
// real TLS server on loopback (OpenSSL, which in TLS 1.3 answers the client's Finished with
// session tickets), with strict mode off and on.
#include <openssl/ssl.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "component/ca/key_pair_loader.h"
#include "component/http/tls_conn.h"
#include "component/tls/tls_testing.h"
#include "transport/shadowtls/shadowtls.h"

namespace lunvo::transport::shadowtls {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using common::base::testing::tcpPair;
using Bytes = std::vector<uint8_t>;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// The handshake server: TLS 1.2 and 1.3 (or 1.2 only), echoing what it reads afterwards.
class HandshakeServer {
public:
  // When the TLS context cannot be made, port stays 0 and nothing is accepted; the test checks for
  // that before it goes on.
  explicit HandshakeServer(bool tls12Only) : st_(std::make_shared<State>()) {
    auto getter = component::ca::NewTLSKeyPairLoader(st_->leaf.cert_pem, st_->leaf.key_pem);
    component::tls::ServerOptions o;
    o.Certificate = std::move(*getter);
    o.SessionIdContext = "shadowtls-test";
    auto ctx = component::http::NewTlsServerContext(std::move(o));
    if (!ctx) return;
    st_->ctx = *ctx;
    // Set before accepting starts, so that no connection can negotiate TLS 1.3 first.
    if (tls12Only) SSL_CTX_set_max_proto_version(st_->ctx.get(), TLS1_2_VERSION);
    // The acceptor is bound to port 0, which lets the system pick a free port; the real number is
    // known only from the socket.
    port = st_->acc.local_endpoint().port();
    asio::co_spawn(st_->acc.get_executor(), accept(st_), logOnError);
  }
  // The close is posted to the acceptor's executor, where the accept loop uses it, and makes the
  // pending accept fail so that the loop ends. The captured pointer keeps the State alive until
  // then.
  ~HandshakeServer() {
    asio::post(st_->acc.get_executor(), [s = st_] {
      error_code ec;
      s->acc.close(ec);
    });
  }
  // Handshakes it has finished (its session tickets, in TLS 1.3, written).
  int Handshakes() const { return st_->handshakes.load(); }
  uint16_t port = 0;

private:
  // Shared by the object and its coroutines, which can outlast the test body. The counter is
  // atomic because connections raise it on their own executors while the test reads it.
  struct State {
    std::atomic<int> handshakes{0};
    tcp::acceptor acc{DefaultRuntime().io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    component::tls::tlstest::Issued leaf = component::tls::tlstest::IssueSelfSigned("localhost");
    component::http::ServerContextPtr ctx;
  };
  static Task<void> accept(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, s] = co_await st->acc.async_accept(NewConnExecutor(st->acc.get_executor()), use_result);
      if (ec) co_return;
      NetConnPtr c = std::make_unique<TcpConn>(std::move(s));
      // Taken before the call below: the order in which arguments are evaluated is unspecified, so
      // c could already be moved from when its executor is asked for.
      auto cex = c->GetExecutor();
      asio::co_spawn(cex, serve(std::move(c), st), logOnError);
    }
  }
  static Task<void> serve(NetConnPtr raw, std::shared_ptr<State> st) {
    auto t = co_await component::http::ServerHandshake(std::move(raw), st->ctx);
    if (!t) co_return;
    // Counted once ServerHandshake has returned, which is what the test waits for before it sends
    // data.
    ++st->handshakes;
    std::array<std::byte, 4096> b{};
    for (;;) {
      auto n = co_await (*t)->Read(b);
      if (!n) break;
      auto w = co_await (*t)->Write(std::span(b).first(*n));
      if (!w) break;
    }
    (void)(*t)->Close();
  }
  std::shared_ptr<State> st_;
};

// Stands in for the server's Dial: each call opens a new loopback connection to the handshake
// server, with failures given as a system error.
Task<Result<NetConnPtr>> dialPort(uint16_t port) {
  tcp::socket s(NewConnExecutor(DefaultRuntime().ConnIo()));
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_result);
  if (ec) co_return Fail(SysError("connect", ec.value()));
  co_return NetConnPtr(std::make_unique<TcpConn>(std::move(s)));
}

// The server's side of one connection: the accepted stream answers what it reads with the same
// bytes reversed, so both directions are checked.
Task<Result<std::string>> serveOne(NetConnPtr conn, ShadowTLSServerOption option, size_t expect) {
  // A client that is not accepted shows up here as an error, and the test tells the cases apart by
  // whether it is ErrRelayed.
  auto a = co_await ServeShadowTLS(std::move(conn), option);
  if (!a) co_return Fail(a.error());
  Bytes got;
  std::array<std::byte, 4096> b{};
  // Reads go on until the whole request is in: 30000 bytes through a 4096-byte buffer take at
  // least 8 of them.
  while (got.size() < expect) {
    auto n = co_await a->conn->Read(b);
    if (!n) co_return Fail(n.error());
    const auto* p = reinterpret_cast<const uint8_t*>(b.data());
    got.insert(got.end(), p, p + *n);
  }
  // HandshakeServer echoes bytes in their order, so a reversed answer also shows that the reply
  // came from here and not from there.
  Bytes back(got.rbegin(), got.rend());
  auto w = co_await a->conn->Write(std::as_bytes(std::span(back)));
  if (!w) co_return Fail(w.error());
  co_return a->user;
}

// The bytes run 11, 48, 85 and so on modulo 256. As 37 is odd, all 256 values appear before the
// sequence repeats, so a short run that is lost, doubled or swapped changes the comparison.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 37 + 11);
  return b;
}

// Served means data went both ways. Relayed means ServeShadowTLS ended with ErrRelayed.
// ClientRefused means our client gave up and the server ended with some other error.
enum class Outcome { Served, Relayed, ClientRefused };

struct ServerCase {
  const char* name;
  int64_t version;
  bool strict;
  bool tls12Only;  // the handshake server
  std::string clientPassword;
  Outcome want;
};

// GoogleTest finds this by overload and prints the case's name in failures instead of the raw
// bytes of the struct.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }
class ShadowTLSServer : public ::testing::TestWithParam<ServerCase> {};

// Runs one case with three parties: our client, the ShadowTLS server in serveOne, and the
// HandshakeServer it dials. The server's result comes through a future that is read once, in the
// refused branch or at the end.
TEST_P(ShadowTLSServer, AgainstOurClient) {
  const auto& c = GetParam();
  HandshakeServer hs(c.tls12Only);
  ASSERT_NE(hs.port, 0);
  ShadowTLSServerOption so;
  so.Version = c.version;
  so.StrictMode = c.strict;
  // The client's "right" belongs to the second user, so a match has to look past the first entry,
  // and the "wrong" of another case fits neither.
  so.Users = {{"alice", "first"}, {"bob", "right"}};
  const uint16_t hsPort = hs.port;
  so.Dial = [hsPort](std::string, bool) { return dialPort(hsPort); };
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  // More than the 16384 bytes of plaintext one TLS record may carry, so the data cannot pass as a
  // single full record.
  const Bytes request = pattern(30000);
  // Started before the client, since the two handshakes need each other to make progress and the
  // client's is waited for below.
  auto server = asio::co_spawn(ex(), serveOne(std::move(ser), so, request.size()), asio::use_future);

  ShadowTLSOption o;
  o.Password = c.clientPassword;
  o.Host = "localhost";
  o.SkipCertVerify = true;
  o.Version = c.version;
  o.ClientFingerprint = "chrome";
  auto conn = RunSync(ex(), NewShadowTLS(Context::Background(), std::move(cli), o));
  if (c.want != Outcome::Served) {
    if (conn) {
      // A client the server does not take may still finish the handshake it was relayed.
      (void)RunSync(ex(), (*conn)->Write(std::as_bytes(std::span(request))));
      (void)(*conn)->Close();
    }
    // The wait is bounded because get() would block without limit on a server that hangs.
    ASSERT_EQ(server.wait_for(10s), std::future_status::ready);
    auto r = server.get();
    ASSERT_FALSE(r);
    if (c.want == Outcome::Relayed) {
      EXPECT_TRUE(r.error().Is(ErrRelayed())) << r.error().message();
    } else {
      EXPECT_FALSE(r.error().Is(ErrRelayed())) << "strict mode off: the session went on until the client refused";
      EXPECT_FALSE(conn) << "our client sees no tagged record from a TLS 1.2 server";
    }
    return;
  }
  ASSERT_TRUE(conn) << conn.error().message();
  // The first data goes only once the handshake server has answered the client's Finished (with
  // its tickets, in TLS 1.3), so what it sends then has reached the ShadowTLS server.
  ASSERT_TRUE(common::base::testing::Eventually([&] { return hs.Handshakes() == 1; }, 5s));
  ASSERT_TRUE(RunSync(ex(), (*conn)->Write(std::as_bytes(std::span(request)))));
  Bytes back(request.size());
  size_t have = 0;
  // A read may give part of the answer, so each one fills the rest of the buffer from where the
  // last one stopped.
  while (have < back.size()) {
    auto n = RunSync(ex(), (*conn)->Read(std::as_writable_bytes(std::span(back)).subspan(have)));
    ASSERT_TRUE(n) << "after " << have << ": " << n.error().message();
    have += *n;
  }
  EXPECT_EQ(back, Bytes(request.rbegin(), request.rend()));
  ASSERT_EQ(server.wait_for(10s), std::future_status::ready);
  auto user = server.get();
  ASSERT_TRUE(user) << user.error().message();
  // The users are set for version 1 as well, yet the name must come back empty there; the other
  // served cases must name "bob".
  EXPECT_EQ(*user, c.version == 1 ? "" : "bob") << "version 1 proves no user";
  (void)(*conn)->Close();
}

// The TLS 1.2 handshake server appears with three outcomes: version 2 is served, version 3 is
// relayed in strict mode, and without strict mode our client refuses. The lambda makes each case's
// name part of the test's name, so names must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    VersionsAndStrictMode, ShadowTLSServer,
    ::testing::Values(ServerCase{"V1", 1, false, false, "", Outcome::Served},
                      ServerCase{"V1Strict", 1, true, false, "", Outcome::Served},
                      ServerCase{"V2Tls13", 2, false, false, "right", Outcome::Served},
                      ServerCase{"V2Tls13Strict", 2, true, false, "right", Outcome::Served},
                      ServerCase{"V2Tls12", 2, false, true, "right", Outcome::Served},
                      ServerCase{"V2WrongPassword", 2, false, false, "wrong", Outcome::Relayed},
                      ServerCase{"V3Tls13", 3, false, false, "right", Outcome::Served},
                      ServerCase{"V3Tls13Strict", 3, true, false, "right", Outcome::Served},
                      // the handshake server does not choose TLS 1.3: strict mode relays the client
                      ServerCase{"V3Tls12Strict", 3, true, true, "right", Outcome::Relayed},
                      ServerCase{"V3Tls12", 3, false, true, "right", Outcome::ClientRefused}),
    [](const auto& i) { return std::string(i.param.name); });

// The client end sends nothing and no Dial is set, so the refusal has to come from the version
// alone, before the server waits for a client or reaches for a handshake server.
TEST(ShadowTLSServerVersion, OutsideOneToThreeIsRefused) {
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  ShadowTLSServerOption so;
  so.Version = 4;
  auto r = RunSync(ex(), ServeShadowTLS(std::move(ser), so));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shadow-tls: server version 4 is not supported");
}

}  // namespace
}  // namespace lunvo::transport::shadowtls
