#include "transport/shadowtls/shadowtls.h"

#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <future>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"
#include "component/tls/tls_testing.h"
#include "transport/shadowtls/v3_test_server.h"

namespace lunvo::transport::shadowtls {
namespace {

using common::base::testing::tcpPair;
using Bytes = std::vector<uint8_t>;

asio::any_io_executor ex() { return DefaultRuntime().executor(); }

template <typename T>
std::future<T> spawn(Task<T> t) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(ex(), std::move(t), [p](std::exception_ptr e, T v) {
    if (e) p->set_exception(e);
    else p->set_value(std::move(v));
  });
  return f;
}

// What the reference server saw.
struct Seen {
  std::string error;           // empty: all checks passed
  int tlsVersion = 0;
  std::string sni;
  bool clientOfferedTls13 = false;
  Bytes data;                  // the proxy bytes the client sent
};

Task<Result<void>> readFull(NetConn& c, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await c.Read(std::as_writable_bytes(b.subspan(got)));
    if (!r) co_return Fail(r.error());
    if (*r == 0) co_return Fail(errors::EOF_());
    got += *r;
  }
  co_return Result<void>{};
}

int helloCallback(SSL* ssl, int*, void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  const unsigned char* ext = nullptr;
  size_t len = 0;
  // supported_versions lists 0x0304 when the client offers TLS 1.3.
  if (SSL_client_hello_get0_ext(ssl, 43, &ext, &len) == 1) {
    for (size_t i = 1; i + 1 < len; i += 2)
      if (ext[i] == 3 && ext[i + 1] == 4) seen->clientOfferedTls13 = true;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// A ShadowTLS server of the given version written from the wire format: it answers the TLS
// handshake itself (OpenSSL over memory BIOs), remembers every byte it sent during it, then
// checks the client's proof (version 2) and reads `expect` bytes of proxy data, and answers
// with `reply`.
Task<Seen> serve(NetConn& c, int version, std::string password, size_t expect, Bytes reply, int maxTls) {
  Seen seen;
  static const auto issued = component::tls::tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {}});
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, issued.cert.get());
  SSL_CTX_use_PrivateKey(ctx, issued.key.get());
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_max_proto_version(ctx, maxTls);
  SSL_CTX_set_client_hello_cb(ctx, helloCallback, &seen);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  Bytes sent;
  auto flush = [&]() -> Task<Result<void>> {
    char buf[16384];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) {
      sent.insert(sent.end(), buf, buf + n);
      if (auto w = co_await c.Write(std::as_bytes(std::span(buf, size_t(n)))); !w) co_return Fail(w.error());
    }
    co_return Result<void>{};
  };
  while (true) {
    const int r = SSL_do_handshake(ssl);
    if (auto f = co_await flush(); !f) { seen.error = "write: " + f.error().message(); break; }
    if (r == 1) break;
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) { seen.error = "handshake failed"; break; }
    std::array<std::byte, 4096> b;
    auto n = co_await c.Read(b);
    if (!n || *n == 0) { seen.error = "client went away in handshake"; break; }
    BIO_write(in, b.data(), int(*n));
  }
  if (seen.error.empty()) {
    seen.tlsVersion = SSL_version(ssl);
    if (const char* sn = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen.sni = sn;
  }
  // Bytes the client sent right behind its last handshake message may have come in the same
  // read: they are still in the input BIO, and the stream starts with them.
  Bytes early(size_t(BIO_pending(in)));
  if (!early.empty()) BIO_read(in, early.data(), int(early.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (!seen.error.empty()) co_return seen;
  size_t earlyAt = 0;
  auto readStream = [&early, &earlyAt](NetConn& conn, std::span<uint8_t> to) -> Task<Result<void>> {
    const size_t take = std::min(to.size(), early.size() - earlyAt);
    std::copy_n(early.begin() + std::ptrdiff_t(earlyAt), take, to.begin());
    earlyAt += take;
    if (take == to.size()) co_return Result<void>{};
    co_return co_await readFull(conn, to.subspan(take));
  };

  if (version == 1) {
    seen.data.resize(expect);
    if (auto r = co_await readStream(c, seen.data); !r) seen.error = "read data: " + r.error().message();
    else if (auto w = co_await c.Write(std::as_bytes(std::span(reply))); !w) seen.error = "write reply";
    co_return seen;
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac;
  unsigned macLen = 0;
  HMAC(EVP_sha1(), password.data(), int(password.size()), sent.data(), sent.size(), mac.data(), &macLen);
  bool first = true;
  while (seen.data.size() < expect) {
    uint8_t h[5];
    if (auto r = co_await readStream(c, h); !r) { seen.error = "read record header"; co_return seen; }
    if (h[0] != 23 || h[1] != 3 || h[2] != 3) { seen.error = "not an application-data record"; co_return seen; }
    Bytes p(size_t(h[3]) << 8 | h[4]);
    if (p.size() > 16384) { seen.error = "record too long"; co_return seen; }
    if (auto r = co_await readStream(c, p); !r) { seen.error = "read record"; co_return seen; }
    size_t skip = 0;
    if (first) {
      if (p.size() < 8 || !std::equal(p.begin(), p.begin() + 8, mac.begin())) { seen.error = "bad proof"; co_return seen; }
      skip = 8;
      first = false;
    }
    seen.data.insert(seen.data.end(), p.begin() + skip, p.end());
  }
  // The reply in records of up to 1000 bytes, to exercise record boundaries on the client.
  Bytes wire;
  for (size_t off = 0; off < reply.size(); off += 1000) {
    const size_t l = std::min<size_t>(1000, reply.size() - off);
    wire.insert(wire.end(), {23, 3, 3, uint8_t(l >> 8), uint8_t(l)});
    wire.insert(wire.end(), reply.begin() + off, reply.begin() + off + l);
  }
  if (auto w = co_await c.Write(std::as_bytes(std::span(wire))); !w) seen.error = "write reply";
  co_return seen;
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + 7);
  return b;
}

ShadowTLSOption opt(std::string password, int64_t version, std::string fingerprint = "") {
  ShadowTLSOption o;
  o.Password = std::move(password);
  o.Host = "localhost";
  o.SkipCertVerify = true;
  o.Version = version;
  o.ClientFingerprint = std::move(fingerprint);
  return o;
}

struct Case {
  std::string name;
  int version;
  std::string fingerprint;
  int serverMaxTls;
};

class ShadowTLSTest : public ::testing::TestWithParam<Case> {};

TEST_P(ShadowTLSTest, HandshakeThenStream) {
  const auto& c = GetParam();
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  const Bytes request = randomBytes(40000), reply = randomBytes(2500);
  auto server = spawn(serve(*ser, c.version, "secret", request.size(), reply, c.serverMaxTls));
  ShadowTLSOption o = opt("secret", c.version, c.fingerprint);
  o.ALPN = {"h2", "http/1.1"};
  auto conn = RunSync(ex(), NewShadowTLS(Context::Background(), std::move(cli), o));
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(RunSync(ex(), (*conn)->Write(std::as_bytes(std::span(request)))));
  Bytes got(reply.size());
  size_t n = 0;
  while (n < got.size()) {
    auto r = RunSync(ex(), (*conn)->Read(std::as_writable_bytes(std::span(got)).subspan(n)));
    ASSERT_TRUE(r && *r > 0);
    n += *r;
  }
  const Seen seen = server.get();
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.data, request);
  EXPECT_EQ(got, reply);
  EXPECT_EQ(seen.sni, "localhost");
  if (c.version == 1) {
    // Version 1 never offers TLS 1.3, whatever the fingerprint says.
    EXPECT_FALSE(seen.clientOfferedTls13);
    EXPECT_EQ(seen.tlsVersion, TLS1_2_VERSION);
  } else {
    EXPECT_TRUE(seen.clientOfferedTls13);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ShadowTLSTest,
                         ::testing::Values(Case{"V1", 1, "", TLS1_3_VERSION}, Case{"V1WithFingerprint", 1, "chrome", TLS1_3_VERSION},
                                           Case{"V2Plain", 2, "none-such", TLS1_3_VERSION},
                                           Case{"V2Chrome", 2, "chrome", TLS1_3_VERSION},
                                           Case{"V2Tls12Server", 2, "firefox", TLS1_2_VERSION}),
                         [](const auto& i) { return i.param.name; });

// A server that answers the version-2 stream with something other than application data, or
// with an oversized record, ends the read with an error.
TEST(ShadowTLSv2, RefusesBadRecords) {
  struct Bad {
    std::string name;
    Bytes header;
    std::string want;
  };
  for (const auto& b : std::vector<Bad>{{"alert", {21, 3, 3, 0, 2}, "unexpected TLS record type 21"},
                                        {"too long", {23, 3, 3, 0x48, 0x01}, "TLS record too long"}}) {
    SCOPED_TRACE(b.name);
    auto [cli, ser] = tcpPair(DefaultRuntime().io());
    auto server = spawn(serve(*ser, 2, "pw", 5, {}, TLS1_3_VERSION));
    ShadowTLSOption o = opt("pw", 2);
    auto conn = RunSync(ex(), NewShadowTLS(Context::Background(), std::move(cli), o));
    ASSERT_TRUE(conn) << conn.error().message();
    const Bytes hello{1, 2, 3, 4, 5};
    ASSERT_TRUE(RunSync(ex(), (*conn)->Write(std::as_bytes(std::span(hello)))));
    EXPECT_EQ(server.get().error, "");
    ASSERT_TRUE(RunSync(ex(), ser->Write(std::as_bytes(std::span(b.header)))));
    Bytes buf(10);
    auto r = RunSync(ex(), (*conn)->Read(std::as_writable_bytes(std::span(buf))));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(b.want), std::string::npos) << r.error().message();
  }
}

// A wrong password: the server's proof check fails.
TEST(ShadowTLSv2, WrongPasswordIsRefusedByServer) {
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  auto server = spawn(serve(*ser, 2, "right", 3, {}, TLS1_3_VERSION));
  ShadowTLSOption o = opt("wrong", 2);
  auto conn = RunSync(ex(), NewShadowTLS(Context::Background(), std::move(cli), o));
  ASSERT_TRUE(conn);
  const Bytes hello{1, 2, 3};
  ASSERT_TRUE(RunSync(ex(), (*conn)->Write(std::as_bytes(std::span(hello)))));
  EXPECT_EQ(server.get().error, "bad proof");
}

TEST(ShadowTLS, VersionAndHandshakeErrors) {
  {
    auto [cli, ser] = tcpPair(DefaultRuntime().io());
    auto conn = RunSync(ex(), NewShadowTLS(Context::Background(), std::move(cli), opt("", 4)));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "shadow-tls: version 4 is not supported");
  }
  {
    // A peer that is no TLS server: the handshake error comes back.
    auto [cli, ser] = tcpPair(DefaultRuntime().io());
    const Bytes junk(64, 0x41);
    ASSERT_TRUE(RunSync(ex(), ser->Write(std::as_bytes(std::span(junk)))));
    ser.reset();
    auto conn = RunSync(ex(), NewShadowTLS(Context::Background(), std::move(cli), opt("", 2)));
    EXPECT_FALSE(conn);
  }
}


// ---- version 3 against a real TLS server behind the reference server ----

// The handshake server: `openssl s_server -www` with a certificate for localhost. It sends
// session tickets after the handshake, which reach the client tagged under the handshake's
// chain just before (or after) it switches to data.
struct HandshakeServer {
  component::tls::tlstest::TempDir dir;
  std::unique_ptr<component::tls::tlstest::OpenSslServer> server;
  HandshakeServer() {
    const auto issued = component::tls::tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {}});
    auto s = component::tls::tlstest::OpenSslServer::Start(
        {.cert_file = dir.Write("cert.pem", issued.cert_pem), .key_file = dir.Write("key.pem", issued.key_pem), .chain_file = "", .client_ca_file = ""});
    if (s) server = std::move(*s);
  }
};

Result<NetConnPtr> dialV3(uint16_t port, ShadowTLSOption o) {
  asio::ip::tcp::socket s(DefaultRuntime().io());
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return Fail(Error::FromCode("connect", ec));
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  return RunSync(ex(), NewShadowTLS(Context::Background(), std::make_unique<TcpConn>(std::move(s)), o));
}

Bytes readExactly(NetConn& c, size_t n) {
  Bytes got(n);
  size_t have = 0;
  while (have < n) {
    auto r = RunSync(ex(), c.Read(std::as_writable_bytes(std::span(got)).subspan(have)));
    if (!r || *r == 0) {
      ADD_FAILURE() << "stream ended after " << have << " of " << n << (r ? "" : ": " + r.error().message());
      return {};
    }
    have += *r;
  }
  return got;
}

struct V3Case {
  std::string name;
  std::string fingerprint;
  std::vector<std::string> alpn;
  bool lateHandshakeRecord = false;
};
void PrintTo(const V3Case& c, std::ostream* os) { *os << c.name; }
class ShadowTLSv3Test : public ::testing::TestWithParam<V3Case> {};

TEST_P(ShadowTLSv3Test, EchoThroughReferenceServer) {
  HandshakeServer hs;
  ASSERT_TRUE(hs.server);
  testing::V3Server server("v3-secret", hs.server->port(), 0);
  if (GetParam().lateHandshakeRecord) server.SendLateHandshakeRecord();
  ShadowTLSOption o = opt("v3-secret", 3, GetParam().fingerprint);
  o.ALPN = GetParam().alpn;
  auto conn = dialV3(server.port(), o);
  ASSERT_TRUE(conn) << conn.error().message() << " server: " << server.error();
  // Several writes, one larger than a record, each echoed in records of 1000 bytes.
  for (size_t size : {size_t(1), size_t(5000), size_t(70000)}) {
    SCOPED_TRACE(size);
    const Bytes data = randomBytes(size);
    ASSERT_TRUE(RunSync(ex(), (*conn)->Write(std::as_bytes(std::span(data)))));
    EXPECT_EQ(readExactly(**conn, size), data);
  }
  (void)(*conn)->Close();
  EXPECT_EQ(server.authorized(), 1);
  EXPECT_EQ(server.fallbacks(), 0);
}

INSTANTIATE_TEST_SUITE_P(Hellos, ShadowTLSv3Test,
                         ::testing::Values(V3Case{"Plain", "", {"h2", "http/1.1"}}, V3Case{"Chrome", "chrome", {"h2", "http/1.1"}},
                                           V3Case{"FirefoxHttp11", "firefox", {"http/1.1"}},
                                           V3Case{"LateHandshakeRecordSkipped", "chrome", {"h2", "http/1.1"}, true}),
                         [](const auto& i) { return i.param.name; });

// A wrong password: the server cannot verify the hello and only relays the real server, whose
// records carry no tag: the client refuses the connection after the handshake.
TEST(ShadowTLSv3, WrongPasswordIsRefused) {
  HandshakeServer hs;
  ASSERT_TRUE(hs.server);
  testing::V3Server server("right", hs.server->port(), 0);
  auto conn = dialV3(server.port(), opt("wrong", 3, "chrome"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "shadow-tls: traffic hijacked or TLS1.3 is not supported");
  EXPECT_EQ(server.fallbacks(), 1);
  EXPECT_EQ(server.authorized(), 0);
}

// A data record whose tag does not continue the server's chain ends the stream with an error.
TEST(ShadowTLSv3, BrokenServerTagIsRefused) {
  HandshakeServer hs;
  ASSERT_TRUE(hs.server);
  testing::V3Server server("pw", hs.server->port(), 0);
  server.CorruptFirstServerRecord();
  auto conn = dialV3(server.port(), opt("pw", 3));
  ASSERT_TRUE(conn) << conn.error().message();
  const Bytes data = randomBytes(10);
  ASSERT_TRUE(RunSync(ex(), (*conn)->Write(std::as_bytes(std::span(data)))));
  Bytes buf(10);
  auto r = RunSync(ex(), (*conn)->Read(std::as_writable_bytes(std::span(buf))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "shadow-tls: application data verification failed");
}

// Records after the switch are outside input: anything but a tagged application-data record
// within the size bound ends the read with an error.
TEST(ShadowTLSv3, RefusesBadRecords) {
  struct Bad {
    std::string name;
    Bytes raw;
    std::string want;
  };
  for (const auto& b : std::vector<Bad>{{"alert", {21, 3, 3, 0, 2, 2, 40}, "shadow-tls: remote alert"},
                                        {"handshake record", {22, 3, 3, 0, 1, 0}, "shadow-tls: unexpected TLS record type 22"},
                                        {"too long", {23, 3, 3, 0x48, 0x01}, "shadow-tls: TLS record too long: 18433"},
                                        {"shorter than a tag", {23, 3, 3, 0, 3, 1, 2, 3}, "shadow-tls: application data record too short"}}) {
    SCOPED_TRACE(b.name);
    HandshakeServer hs;
    ASSERT_TRUE(hs.server);
    testing::V3Server server("pw", hs.server->port(), 0);
    server.SendRawAfterSwitch(b.raw);
    auto conn = dialV3(server.port(), opt("pw", 3));
    ASSERT_TRUE(conn) << conn.error().message();
    const Bytes data = randomBytes(10);
    ASSERT_TRUE(RunSync(ex(), (*conn)->Write(std::as_bytes(std::span(data)))));
    Bytes buf(10);
    auto r = RunSync(ex(), (*conn)->Read(std::as_writable_bytes(std::span(buf))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.want);
  }
}

// A read that its context ends leaves the stream in step: the next read gets the next data.
TEST(ShadowTLSv3, CancelledReadKeepsTheStreamUsable) {
  HandshakeServer hs;
  ASSERT_TRUE(hs.server);
  testing::V3Server server("pw", hs.server->port(), 0);
  auto conn = dialV3(server.port(), opt("pw", 3, "chrome"));
  ASSERT_TRUE(conn) << conn.error().message();
  Bytes buf(100);
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    auto r = RunSync(ex(), WithContext(ctx, (*conn)->Read(std::as_writable_bytes(std::span(buf)))));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errors::ContextDeadline())) << r.error().message();
  }
  const Bytes data = randomBytes(3000);
  ASSERT_TRUE(RunSync(ex(), (*conn)->Write(std::as_bytes(std::span(data)))));
  EXPECT_EQ(readExactly(**conn, data.size()), data);
}

// The hello's session id: 28 random bytes and the first 4 bytes of HMAC-SHA1(password, hello
// with those 4 bytes zeroed); a fresh id per connection.
TEST(ShadowTLSv3, HelloSessionIDIsSigned) {
  std::vector<Bytes> ids;
  for (int i = 0; i < 2; ++i) {
    auto [cli, ser] = tcpPair(DefaultRuntime().io());
    // The coroutine holds references to both until it ends.
    NetConnPtr raw = std::move(cli);
    const ShadowTLSOption o = opt("sig", 3, "chrome");
    auto client = spawn(NewShadowTLS(Context::Background(), std::move(raw), o));
    Bytes rec(5);
    ASSERT_TRUE(RunSync(ex(), readFull(*ser, rec)));
    rec.resize(5 + (size_t(rec[3]) << 8 | rec[4]));
    ASSERT_TRUE(RunSync(ex(), readFull(*ser, std::span(rec).subspan(5))));
    ser.reset();
    EXPECT_FALSE(client.get());
    Bytes msg(rec.begin() + 5, rec.end());
    constexpr size_t at = 4 + 2 + 32 + 1;
    ASSERT_EQ(msg[at - 1], 32);
    const Bytes sid(msg.begin() + at, msg.begin() + at + 32);
    std::fill(msg.begin() + at + 28, msg.begin() + at + 32, 0);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned macLen = 0;
    HMAC(EVP_sha1(), "sig", 3, msg.data(), msg.size(), mac, &macLen);
    EXPECT_EQ(Bytes(sid.begin() + 28, sid.end()), Bytes(mac, mac + 4));
    ids.push_back(sid);
  }
  EXPECT_NE(ids[0], ids[1]);
}

// A server that never answers: the context's deadline ends the handshake with the context's
// error, and the connection below is closed (its peer sees the end).
TEST(ShadowTLS, SilentPeerEndsWithContextError) {
  for (int version : {2, 3}) {
  SCOPED_TRACE(version);
  auto [cli, ser] = tcpPair(DefaultRuntime().io());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto conn = RunSync(ex(), NewShadowTLS(ctx, std::move(cli), opt("pw", version)));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(errors::ContextDeadline())) << conn.error().message();
  // Drain the client hello; then the stream must end.
  std::array<std::byte, 4096> b;
  Result<size_t> r;
  do {
    r = RunSync(ex(), ser->Read(b));
  } while (r && *r > 0);
  EXPECT_TRUE(!r || *r == 0);
  }
}

}  // namespace
}  // namespace lunvo::transport::shadowtls
