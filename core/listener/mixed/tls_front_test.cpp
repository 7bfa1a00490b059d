// The TLS front in front of the mixed listener: curl speaking HTTPS to the proxy, with and
// without client certificates, under each client-certificate policy.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "listener/mixed/mixed.h"
#include "listener/testing/listener_testing.h"
#include "testing/peers.h"
#include "tunnel/tunnel.h"

namespace lunvo::listener::mixed {
namespace {

using listener::testing::Curl;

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
      // stdin stays open a moment so that a TLS 1.3 ticket, sent after the handshake, arrives.
      const std::string base = "(sleep 0.5) | timeout 10 openssl s_client -connect " + (*l)->Address() + " " + version +
                               " -cert " + pki->path("client.pem") + " -key " + pki->path("client.key") + " ";
      std::system((base + "-sess_out " + sess + " >/dev/null 2>&1").c_str());
      ASSERT_TRUE(std::filesystem::exists(sess)) << "type=" << c.type << " " << version << ": no session saved";
      std::system((base + "-sess_in " + sess + " >" + out + " 2>&1").c_str());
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
  auto withEch = base;
  withEch.EchKey = "-----BEGIN ECH KEYS-----\n-----END ECH KEYS-----\n";
  const std::vector<Case> cases = {
      {"RealityWithCertificate", withReality(true, ""), "certificate is unavailable in reality"},
      {"RealityWithClientAuth", withReality(false, "request"), "client-auth is unavailable in reality"},
      {"RealityKeyTooShort", withReality(false, ""), "invalid private key"},
      {"EchKey", withEch, "ech-key: Encrypted Client Hello keys cannot be served by this TLS layer yet"},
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

}  // namespace
}  // namespace lunvo::listener::mixed
