// The TLS front in front of the mixed listener: curl speaking HTTPS to the proxy, with and
// without client certificates, under each client-certificate policy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "component/tlsserver/ech_test_util.h"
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

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A CA, a server certificate, a client certificate from the CA and one from nowhere.
struct Pki {
  std::string dir;
  bool ok = false;
  Pki() {
    char tmpl[] = "/tmp/lunvo-pki-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string d = dir;
    const std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ca 2>/dev/null && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem -days 2 -subj /CN=server "
        "2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client 2>/dev/null && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 "
        "2>/dev/null && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other "
        "2>/dev/null";
    ok = std::system(script.c_str()) == 0;
  }
  ~Pki() { std::filesystem::remove_all(dir); }
  std::string path(const std::string& f) const { return dir + "/" + f; }
};

class TlsFrontTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { pki = new Pki(); }
  static void TearDownTestSuite() { delete pki; }
  void SetUp() override {
    if (!pki->ok) GTEST_SKIP() << "openssl could not make the test certificates";
    nginx = std::make_unique<lunvo::testing::Nginx>(lunvo::testing::Nginx::Start());
    if (nginx->port == 0) GTEST_SKIP() << "nginx not available";
  }
  config::AuthServer server(const std::string& type, bool withCA) {
    config::AuthServer c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.AuthStore = auth::Default();
    c.Certificate = readFile(pki->path("server.pem"));
    c.PrivateKey = readFile(pki->path("server.key"));
    c.ClientAuthType = type;
    if (withCA) c.ClientAuthCert = readFile(pki->path("ca.pem"));
    return c;
  }
  static Pki* pki;
  listener::testing::ScopedDirect direct;
  std::unique_ptr<lunvo::testing::Nginx> nginx;
};
Pki* TlsFrontTest::pki = nullptr;

TEST_F(TlsFrontTest, ClientCertificatePolicies) {
  struct Case {
    std::string type;
    bool withCA;
    std::string clientCert;  // "", "client" (from the CA) or "other" (self-signed)
    bool wantOk;
  };
  const Case cases[] = {
      {"", false, "", true},
      {"request", false, "", true},
      {"request", false, "other", true},
      {"require-any", false, "", false},
      {"require-any", false, "other", true},
      {"verify-if-given", true, "", true},
      {"verify-if-given", true, "client", true},
      {"verify-if-given", true, "other", false},
      {"require-and-verify", true, "", false},
      {"require-and-verify", true, "client", true},
      {"require-and-verify", true, "other", false},
      {"", true, "", false},  // a client CA alone means require-and-verify
      {"", true, "client", true},
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx->port) + "/ok";
  for (const auto& c : cases) {
    auto l = NewWithConfig(server(c.type, c.withCA), *tunnel::DefaultTunnel());
    ASSERT_TRUE(l) << l.error().message();
    std::vector<std::string> args = {"--proxy", "https://" + (*l)->Address(), "--proxy-insecure"};
    if (!c.clientCert.empty()) {
      args.insert(args.end(), {"--proxy-cert", pki->path(c.clientCert + ".pem"), "--proxy-key",
                               pki->path(c.clientCert + ".key")});
    }
    args.push_back(url);
    auto r = Curl(args);
    EXPECT_EQ(r.out == "ok", c.wantOk) << "type=" << c.type << " ca=" << c.withCA << " cert=" << c.clientCert
                                       << " exit=" << r.exitCode;
    // SOCKS5 over the same TLS front (the byte after the handshake decides the protocol).
    if (c.type.empty() && !c.withCA) {
      auto s = Curl({"--proxy", "socks5h://" + (*l)->Address(), url});
      EXPECT_NE(s.out, "ok");  // a plain client is not served on a TLS port
    }
  }
}

// A client that comes back with the session of its first connection resumes it under every
// client-certificate policy (OpenSSL refuses resumption with a fatal alert when a verifying
// context has no session id context).
TEST_F(TlsFrontTest, SessionResumptionUnderClientCertificatePolicies) {
  struct Case {
    std::string type;
    bool withCA;
  };
  const Case cases[] = {{"", false}, {"request", false}, {"require-any", false}, {"verify-if-given", true},
                        {"require-and-verify", true}};
  for (const auto& c : cases) {
    for (const std::string version : {"-tls1_2", "-tls1_3"}) {
      auto l = NewWithConfig(server(c.type, c.withCA), *tunnel::DefaultTunnel());
      ASSERT_TRUE(l) << l.error().message();
      const std::string sess = pki->path("session.pem"), out = pki->path("s_client.txt");
      std::filesystem::remove(sess);
      // stdin stays open until what the run waits for is there (a TLS 1.3 ticket comes after
      // the handshake), within the run's own time-out.
      const auto client = [&](const std::string& waitFor, const std::string& rest) {
        const std::string cmd = "(for i in $(seq 100); do " + waitFor + " && break; sleep 0.1; done) | timeout 10 " +
                                "openssl s_client -connect " + (*l)->Address() + " " + version + " -cert " +
                                pki->path("client.pem") + " -key " + pki->path("client.key") + " " + rest;
        return std::system(cmd.c_str());
      };
      client("[ -s " + sess + " ]", "-sess_out " + sess + " >/dev/null 2>&1");
      ASSERT_TRUE(std::filesystem::exists(sess)) << "type=" << c.type << " " << version << ": no session saved";
      std::filesystem::remove(out);
      client("grep -qE '^(Reused|New),' " + out, "-sess_in " + sess + " >" + out + " 2>&1");
      const std::string second = readFile(out);
      EXPECT_NE(second.find("Reused,"), std::string::npos)
          << "type=" << c.type << " " << version << ": session not resumed\n" << second;
      EXPECT_EQ(second.find("alert"), std::string::npos) << "type=" << c.type << " " << version << "\n" << second;
    }
  }
}

TEST_F(TlsFrontTest, ConstructionRefusals) {
  struct Case {
    const char* name;
    config::AuthServer cfg;
    std::string wantErr;
  };
  auto base = server("", false);
  auto withReality = [&](bool cert, const std::string& type) {
    config::AuthServer c = base;
    if (!cert) c.Certificate.clear(), c.PrivateKey.clear();
    c.ClientAuthType = type;
    c.RealityConfig.PrivateKey = "key";
    return c;
  };
  // ECH keys are served by our own TLS server, which asks for no client certificate.
  const auto echKey = component::tlsserver::testutil::NewEchKey(1);
  auto withEch = base;
  withEch.EchKey = component::tlsserver::testutil::KeysPem({&echKey});
  withEch.ClientAuthType = "request";
  const std::vector<Case> cases = {
      {"RealityWithCertificate", withReality(true, ""), "certificate is unavailable in reality"},
      {"RealityWithClientAuth", withReality(false, "request"), "client-auth is unavailable in reality"},
      {"RealityKeyTooShort", withReality(false, ""), "invalid private key"},
      {"EchKeyWithClientAuth", withEch, "client-auth is unavailable with ech-key"},
  };
  for (const auto& c : cases) {
    const uint16_t port = lunvo::testing::FreePort(false);
    config::AuthServer cfg = c.cfg;
    cfg.Listen = "127.0.0.1:" + std::to_string(port);
    auto l = NewWithConfig(cfg, *tunnel::DefaultTunnel());
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().message(), c.wantErr) << c.name;
    EXPECT_TRUE(adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp", cfg.Listen)) << c.name << ": left bound";
  }
}

// ---- handshake deadline ----

constexpr auto kDeadline = 400ms;

// A blocking TLS client on loopback whose reads give up after 5 s; verifies nothing.
class TlsClient {
public:
  explicit TlsClient(uint16_t port) : ctx_(SSL_CTX_new(TLS_client_method())) {
    fd_ = lunvo::testing::ConnectLoopback(port, 5s);
    if (!ctx_ || fd_ < 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  bool Connected() const { return connected_; }
  bool Send(const std::string& s) { return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size()); }
  // Exactly n bytes, or fewer when the peer closed or 5 s passed.
  std::string Recv(size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
      const int got = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the peer closed the connection (rather than the 5 s passing).
  bool ClosedByPeer() {
    char c;
    if (SSL_read(ssl_, &c, 1) > 0) return false;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }

private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

// The TLS handshake counts against the same deadline as the proxy handshake behind it: a client
// that stalls in either is closed at the deadline counted from the accept.
TEST_F(TlsFrontTest, StalledHandshakesAreClosedAtTheDeadline) {
  ScopedHandshakeTimeout timeout(kDeadline);
  auto l = NewWithConfig(server("", false), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = AddrPort::Parse((*l)->Address())->Port();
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
    ASSERT_TRUE(life) << c.name << ": still open long after the handshake deadline";
    EXPECT_GE(*life, kDeadline - 50ms) << c.name;
    EXPECT_LE(*life, kDeadline + 2s) << c.name;
  }
  // The TLS handshake done, no request head follows: the deadline still runs from the accept.
  const auto start = std::chrono::steady_clock::now();
  TlsClient silent(port);
  ASSERT_TRUE(silent.Connected());
  EXPECT_TRUE(silent.ClosedByPeer()) << "a silent client after TLS was not cut";
  const auto life = std::chrono::steady_clock::now() - start;
  EXPECT_GE(life, kDeadline - 50ms);
  EXPECT_LE(life, kDeadline + 2s);
}

// Over TLS too, a tunnel whose head came in time is not cut by the deadline.
TEST_F(TlsFrontTest, TunnelOverTlsOutlivesTheHandshakeDeadline) {
  auto echo = lunvo::testing::SocatTcpEcho::Start();
  if (echo.port == 0) GTEST_SKIP() << "socat not available";
  ScopedHandshakeTimeout timeout(kDeadline);
  auto l = NewWithConfig(server("", false), *tunnel::DefaultTunnel());
  ASSERT_TRUE(l) << l.error().message();
  TlsClient c(AddrPort::Parse((*l)->Address())->Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("CONNECT 127.0.0.1:" + std::to_string(echo.port) + " HTTP/1.1\r\n\r\n"));
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  EXPECT_EQ(c.Recv(established.size()), established);
  ASSERT_TRUE(listener::testing::HandshakeDeadlinePassed(AddrPort::Parse((*l)->Address())->Port())) << "a silent client was not closed";
  ASSERT_TRUE(c.Send("ping"));
  EXPECT_EQ(c.Recv(4), "ping");
}

}  // namespace
}  // namespace lunvo::listener::mixed
