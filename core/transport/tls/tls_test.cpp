/*
 * Exercises StreamTLSConn from the caller's side: which client a TLSConfig selects, what decides
 * certificate checks, and who holds the connection after a failure. Cases that must send nothing
 * run over a counting stub. The others use loopback sockets against an OpenSSL server, a REALITY
 * server run in the test itself, or a bare peer that answers with plain HTTP or stays silent.
 * RunSync drives each coroutine to its end from the test's thread, so arguments lent to it may be
 * temporaries of the same expression.
 */
#include "transport/tls/tls.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "component/ca/fingerprint.h"
#include "component/tls/client_fingerprint.h"
#include "component/tlsclient/conn.h"
#include "component/tls/tls_testing.h"
#include "component/tlsserver/reality.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace lunvo::transport::tls {
namespace {

using namespace common::base::testing;
namespace tlstest = component::tls::tlstest;

// Counts what is written to it: REALITY refusals must send nothing.
class CountingConn final : public InertConn<> {
public:
  explicit CountingConn(int* writes) : writes_(writes) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Reports the whole length as written, so a client that got this far would meet no write error
    // and the count alone tells.
    ++*writes_;
    co_return b.size();
  }

private:
  // Borrowed from the test, which reads it after the connection is gone, so it must outlive this
  // object.
  int* writes_;
};

TEST(StreamTLSConn, RealityNeedsAFingerprintAndSendsNothing) {
  Runtime rt{1};
  // Three ways to end up without a fingerprint: the engine-wide default, an explicit opt-out and
  // an unknown name. The first holds only while the default is empty.
  for (const char* fp : {"", "none", "no-such-browser"}) {
    SCOPED_TRACE(fp);
    int writes = 0;
    TLSConfig cfg;
    cfg.Host = "example.com";
    cfg.ClientFingerprint = fp;
    // Default settings are enough: the handshake tests the pointer and gives up on the missing
    // fingerprint before it uses what the pointer leads to.
    cfg.Reality = std::make_shared<RealityConfig>();
    auto r = RunSync(rt.executor(), StreamTLSConn(Context::Background(), std::make_unique<CountingConn>(&writes), cfg));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRealityNeedsFingerprint()));
    EXPECT_EQ(writes, 0);
  }
}

TEST(StreamTLSConn, BadPinFailsBeforeDialling) {
  Runtime rt{1};
  int writes = 0;
  TLSConfig cfg;
  cfg.Host = "example.com";
  // Not hexadecimal, so ToStdConfig has to refuse it. That is the first step of the handshake,
  // before a client exists that could write a hello.
  cfg.FingerPrint = "zz";
  auto r = RunSync(rt.executor(), StreamTLSConn(Context::Background(), std::make_unique<CountingConn>(&writes), cfg));
  EXPECT_FALSE(r);
  EXPECT_EQ(writes, 0);
}

// Gives each test its own OpenSSL server, with a fresh certificate from a root the engine does not
// know, and a loopback dial through StreamTLSConn.
class StreamTLSConnServer : public testing::Test {
protected:
  void SetUp() override {
    pki_ = tlstest::MakePki();
    auto s = tlstest::OpenSslServer::Start({dir_.Write("leaf.pem", pki_.leaf.cert_pem), dir_.Write("key.pem", pki_.leaf.key_pem), "", ""});
    // A host where the server cannot start skips the tests instead of failing them.
    if (!s) GTEST_SKIP() << s.error().message();
    server_ = std::move(*s);
  }
  // The TcpConn is a temporary that lives until RunSync returns, which covers the time
  // StreamTLSConn borrows it. After a success the loan has moved it behind the returned
  // connection.
  Result<NetConnPtr> handshake(const TLSConfig& cfg) {
    asio::ip::tcp::socket sock(rt_.io());
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), server_->port()}, ec);
    if (ec) return std::unexpected(FromErrorCode(ec));
    return RunSync(rt_.executor(), StreamTLSConn(Context::Background(), std::make_unique<TcpConn>(std::move(sock)), cfg));
  }
  // Members go in reverse order: the server stops before the directory with its certificate files
  // is removed, and the runtime goes last.
  Runtime rt_{2};
  tlstest::TempDir dir_;
  tlstest::Pki pki_;
  std::unique_ptr<tlstest::OpenSslServer> server_;
};

// Without a pin the unknown root fails the handshake, while the right leaf pin is enough with
// verification still on. WrongPin is 64 hex digits, 32 bytes, so it is well formed and has to fail
// against the server's certificate, not as a setting.
TEST_F(StreamTLSConnServer, PinAloneDecides) {
  struct Case {
    const char* name;
    std::string pin;
    bool skip_verify;
    bool ok;
  } cases[] = {
      {"UntrustedRootNoPin", "", false, false},
      {"PinnedLeaf", component::ca::CalculateFingerprint(pki_.leaf.der), false, true},
      {"WrongPin", std::string(64, 'a'), false, false},
      {"SkipVerify", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.FingerPrint = c.pin;
    cfg.SkipCertVerify = c.skip_verify;
    auto r = handshake(cfg);
    EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().message());
  }
}

// With a fingerprint, REALITY settings take the REALITY client: against our REALITY server
// (whose dest only has to accept) the connection carries an echo on the hybrid group.
Task<Result<NetConnPtr>> dialTo(uint16_t port) {
  co_await QuietCancellation();
  // Uses the executor of whoever awaits it, as both the test's client and the REALITY server's
  // DialDest dial through here.
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  // use_result hands the error back as a value, so a refused connection becomes a failed Result,
  // not an exception.
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_result);
  if (ec) co_return Fail(Error::FromCode("connect", ec));
  co_return NetConnPtr(std::make_unique<TcpConn>(std::move(s)));
}

// Serves a single connection and then ends. acc is only borrowed and must stay alive while the
// accept is pending; cfg is copied into the coroutine, which runs detached.
Task<void> serveEcho(asio::ip::tcp::acceptor& acc, component::tlsserver::RealityServerConfig cfg) {
  auto [ec, sock] = co_await acc.async_accept(use_result);
  if (ec) co_return;
  auto hs = component::tlsserver::RealityServerHandshake(std::make_unique<TcpConn>(std::move(sock)), cfg);
  auto conn = co_await std::move(hs);
  if (!conn) co_return;
  std::vector<std::byte> buf(1024);
  while (true) {
    auto n = co_await (*conn)->Read(buf);
    if (!n) break;
    auto w = co_await (*conn)->Write(std::span(buf.data(), *n));
    if (!w) break;
  }
}

Task<Result<std::string>> pingThrough(uint16_t port, TLSConfig cfg) {
  auto raw = co_await dialTo(port);
  if (!raw) co_return Fail(raw.error());
  // The five seconds bound the handshake; the write and reads after it take no context.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  // StreamTLSConn holds references to *raw and cfg, not copies. Both live in this coroutine's
  // frame, so they are still there when dial is awaited.
  auto dial = StreamTLSConn(ctx, std::move(*raw), cfg);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  const std::string ping = "vmess over REALITY";
  auto w = co_await (*conn)->Write(std::as_bytes(std::span(ping)));
  if (!w) co_return Fail(w.error());
  std::string got(ping.size(), '\0');
  // The echo may come back in pieces. If the first read gives 10 of the 18 bytes, have is 10 and
  // the next read fills the remaining 8 from there.
  for (size_t have = 0; have < got.size();) {
    auto r = co_await (*conn)->Read(std::as_writable_bytes(std::span(got).subspan(have)));
    if (!r) co_return Fail(r.error());
    have += *r;
  }
  co_return got;
}

TEST(StreamTLSConn, RealityWithAFingerprintTakesTheRealityClient) {
  Runtime rt{1};
  // Nobody accepts on dest: the listen backlog completes the server's connect, which is enough
  // here. Port 0 lets the system choose a free port, read back below.
  asio::ip::tcp::acceptor dest(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::acceptor acc(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  component::tlsserver::RealityServerConfig scfg;
  auto reality = std::make_shared<RealityConfig>();
  // len is the buffer's size going in and the key's length coming out, hence the reset before the
  // second call. The private half goes to the server, the public half to the client.
  size_t len = 32;
  EVP_PKEY_get_raw_private_key(k, scfg.PrivateKey.data(), &len);
  len = 32;
  EVP_PKEY_get_raw_public_key(k, reality->PublicKey.data(), &len);
  EVP_PKEY_free(k);
  reality->ShortID = {0x12, 0x34};
  reality->SupportX25519MLKEM768 = true;
  // The name and short ID must match what the client uses, cfg.Host and reality->ShortID, or the
  // server would not authenticate it.
  scfg.ServerNames = {"example.com"};
  scfg.ShortIDs = {reality->ShortID};
  const uint16_t dest_port = dest.local_endpoint().port();
  scfg.DialDest = [dest_port] { return dialTo(dest_port); };
  // The acceptor has been listening since its construction, so a client that connects before
  // serveEcho reaches its accept waits in the backlog.
  asio::co_spawn(rt.executor(), serveEcho(acc, scfg), asio::detached);
  TLSConfig cfg;
  cfg.Host = "example.com";
  cfg.ClientFingerprint = "chrome";
  cfg.Reality = reality;
  auto got = RunSync(rt.executor(), pingThrough(acc.local_endpoint().port(), cfg));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "vmess over REALITY");
}

// A named (or engine-wide default) fingerprint takes our fingerprinting client, which must
// complete a real handshake and verify the server like the plain client does.
TEST_F(StreamTLSConnServer, FingerprintTakesTheFingerprintingClient) {
  struct Case {
    const char* name;
    // `fingerprint` is the setting of the connection, `global` the engine-wide default that
    // applies when the former is empty; "none" wins over the default.
    std::string fingerprint, global;
    bool skip_verify;
    bool ok, fingerprinting;
  } cases[] = {
      {"Chrome", "chrome", "", true, true, true},
      {"Firefox", "firefox", "", true, true, true},
      {"Safari", "safari", "", true, true, true},
      {"Random", "random", "", true, true, true},
      {"DefaultIsChrome", "", "chrome", true, true, true},
      {"NoneOverridesDefault", "none", "chrome", true, true, false},
      {"UnknownNameIsPlain", "no-such-browser", "", true, true, false},
      {"ChromeStillVerifies", "chrome", "", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Process-wide state, so each case sets it, even to empty, lest it inherit the previous case's
    // value.
    component::tls::SetGlobalClientFingerprint(c.global);
    TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.SkipCertVerify = c.skip_verify;
    cfg.ClientFingerprint = c.fingerprint;
    auto r = handshake(cfg);
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().message());
    if (!r) continue;
    // A UConn in the chain shows which client ran: the plain client leaves none there.
    EXPECT_EQ(FindInChain<component::tlsclient::UConn>(r->get()) != nullptr, c.fingerprinting);
    // The secured stream carries bytes both ways (s_server echoes nothing, so write only).
    auto w = RunSync(rt_.executor(), (*r)->Write(bytes("ping\n")));
    EXPECT_TRUE(w) << w.error().message();
  }
  // Later tests in this process count on an empty default.
  component::tls::SetGlobalClientFingerprint("");
}


// REALITY client settings with a fresh server key (the server side is not needed).
std::shared_ptr<RealityConfig> someReality() {
  auto reality = std::make_shared<RealityConfig>();
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  size_t len = 32;
  // The private half is dropped with k. The peer is no REALITY server, so the client needs only a
  // valid public key to build its hello.
  EVP_PKEY_get_raw_public_key(k, reality->PublicKey.data(), &len);
  EVP_PKEY_free(k);
  reality->ShortID = {0x12, 0x34};
  return reality;
}

// Reads from the peer's side until `want` arrives at the end of what came in; gives all of it,
// or what came before the stream ended or went quiet for 5 s.
std::string readUntil(asio::ip::tcp::socket& s, std::string_view want) {
  // The limit holds for each recv, not for the whole loop.
  timeval tv{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  // Checks the end of all bytes so far, as `want` follows the client's hello and may itself be
  // split between two reads.
  while (!got.ends_with(want)) {
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    // Zero is the end of the stream, a negative value the timeout or an error.
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// The caller owns the connection it hands to the TLS set-up: a handshake that fails, on any
// road, leaves it open and usable, and the peer sees no end of stream.
TEST(StreamTLSConn, FailedHandshakeLeavesTheCallersConnectionOpen) {
  struct Case {
    const char* name;
    std::string fingerprint;
    bool reality;
    std::string answer;  // what the peer says to the hello; "" says nothing until ctx ends
  } cases[] = {
      {"PlainAnsweredByNoTLSServer", "none", false, "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"FingerprintAnsweredByNoTLSServer", "chrome", false, "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"RealityAnsweredByNoTLSServer", "chrome", true, "HTTP/1.1 400 Bad Request\r\n\r\n"},
      {"PlainContextEnds", "none", false, ""},
      {"FingerprintContextEnds", "chrome", false, ""},
  };
  Runtime rt{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves the peer's side with blocking calls only, so it is never run; the client socket
    // belongs to the runtime.
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(rt.io());
    boost::system::error_code ec;
    client.connect(acc.local_endpoint(), ec);
    ASSERT_FALSE(ec) << ec.message();
    asio::ip::tcp::socket peer = acc.accept();
    // Sent ahead of the hello, it waits in the client's receive buffer and is read as the server's
    // reply, which is no TLS record.
    if (!c.answer.empty()) asio::write(peer, asio::buffer(c.answer));

    TLSConfig cfg;
    cfg.Host = "example.com";
    cfg.SkipCertVerify = true;
    cfg.ClientFingerprint = c.fingerprint;
    if (c.reality) cfg.Reality = someReality();
    NetConnPtr conn = std::make_unique<TcpConn>(std::move(client));
    // Ends the silent cases; the answered ones fail on the reply.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    // std::move only casts here. StreamTLSConn empties conn on success or when a layer goes on
    // using the connection, so conn can be tested below.
    auto r = RunSync(rt.executor(), StreamTLSConn(ctx, std::move(conn), cfg));
    ASSERT_FALSE(r) << "a handshake with no TLS server succeeded";
    ASSERT_TRUE(conn) << "the failed set-up took the caller's connection";

    auto w = RunSync(rt.executor(), conn->Write(bytes("still the caller's")));
    ASSERT_TRUE(w) << w.error().message();
    const std::string got = readUntil(peer, "still the caller's");
    EXPECT_TRUE(got.ends_with("still the caller's")) << "the peer saw the stream end after " << got.size() << " bytes";
    // And the read side still works: what the peer sends next reaches the caller.
    asio::write(peer, asio::buffer(std::string_view("pong")));
    std::array<std::byte, 4> in{};
    auto n = RunSync(rt.executor(), conn->Read(in));
    ASSERT_TRUE(n) << n.error().message();
    // One byte is proof enough: a TCP read may return fewer than four.
    EXPECT_GT(*n, 0u);
    (void)conn->Close();
  }
}

}  // namespace
}  // namespace lunvo::transport::tls
