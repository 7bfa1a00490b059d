/*
 * Tests the client contexts in two groups. ClientContextTest makes real handshakes with one local
 * OpenSSL server shared by the suite: a test sets up a Config, connects through fetch and checks
 * the reply, the error text or what the hooks saw. ClientContextSettingsTest only builds contexts,
 * without connecting, and looks at their trust stores, kept settings and refusals. The expected
 * chain errors end in OpenSSL's own reason strings, so they depend on its wording.
 */
#include "component/tls/openssl_ctx.h"

#include <gtest/gtest.h>

#include "component/tls/tls_testing.h"

namespace lunvo::component::tls {
namespace {

using namespace std::chrono_literals;

// One s_server for the suite: leaf for localhost/127.0.0.1, sent with its intermediate.
class ClientContextTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    pki_ = new tlstest::Pki(tlstest::MakePki());
    dir_ = new tlstest::TempDir();
    tlstest::OpenSslServer::Options options;
    options.cert_file = dir_->Write("leaf.pem", pki_->leaf.cert_pem);
    options.key_file = dir_->Write("leaf.key", pki_->leaf.key_pem);
    options.chain_file = dir_->Write("chain.pem", pki_->intermediate.cert_pem);
    auto server = tlstest::OpenSslServer::Start(options);
    // If the server does not start, server_ stays null, which TearDownTestSuite can still delete.
    ASSERT_TRUE(server) << server.error().message();
    server_ = server->release();
  }
  static void TearDownTestSuite() {
    // The server goes first, before the folder holding the files it was started with.
    delete server_;
    delete dir_;
    delete pki_;
  }

  Config trusting() const {
    Config cfg;
    cfg.ServerName = "localhost";
    // Only the root is trusted, so the chain completes only through the intermediate the server
    // sends.
    cfg.RootCAs = std::make_shared<const CertPool>(std::vector<std::string>{pki_->root.der});
    return cfg;
  }
  Result<std::string> fetch(const Config& cfg) const { return tlstest::FetchOverTls(cfg, server_->port()); }

  static tlstest::Pki* pki_;
  static tlstest::TempDir* dir_;
  static tlstest::OpenSslServer* server_;
};
tlstest::Pki* ClientContextTest::pki_ = nullptr;
tlstest::TempDir* ClientContextTest::dir_ = nullptr;
tlstest::OpenSslServer* ClientContextTest::server_ = nullptr;

TEST_F(ClientContextTest, TrustedChainAndName) {
  auto got = fetch(trusting());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "HTTP/1.0 200 ok");
  Config by_ip = trusting();
  // The same leaf must also match by address: NewClientSsl checks an IP literal as an address and
  // sends no SNI for it.
  by_ip.ServerName = "127.0.0.1";
  got = fetch(by_ip);
  ASSERT_TRUE(got) << got.error().message();
}

// Settings kept for many handshakes follow a pool that changes after they were made: the
// source is asked at each context, and its answer wins over RootCAs.
TEST_F(ClientContextTest, RootSourceIsAskedForEachContext) {
  Config cfg = trusting();
  // The extra pointer lets the test swap the pool behind a callback that cfg already holds. It
  // starts with an empty pool.
  auto current = std::make_shared<std::shared_ptr<const CertPool>>(std::make_shared<const CertPool>());
  int asked = 0;
  cfg.GetRootCAs = [current, &asked] {
    ++asked;
    return *current;
  };
  auto refused = fetch(cfg);
  ASSERT_FALSE(refused) << "the source's empty pool was not used";
  // RootCAs still holds the right root here, so this refusal shows that the callback's empty pool
  // was used in its place.
  EXPECT_EQ(refused.error().message(), "tls: failed to verify certificate: x509: no trusted certificate authorities");
  *current = cfg.RootCAs;
  auto got = fetch(cfg);
  ASSERT_TRUE(got) << got.error().message();
  // One call per fetch, two so far: the chain check uses the roots taken when the context was made
  // and does not ask again.
  EXPECT_EQ(asked, 2);
  *current = nullptr;  // the operating system's roots, which hold no test root
  auto system = fetch(cfg);
  ASSERT_FALSE(system);
  // A null answer leaves RootCAs null in the context's copy, so the empty-pool text does not apply
  // and OpenSSL's reason appears.
  EXPECT_EQ(system.error().message(), "tls: failed to verify certificate: x509: unable to get local issuer certificate");
}

TEST_F(ClientContextTest, VerificationFailures) {
  struct Row {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;
  };
  // The unknown_root pool holds one certificate and so gets OpenSSL's reason, while empty_pool
  // gets the text verifyPeer puts in its place. The clock rows move the time 2 days back and 24h *
  // 60, or 60 days, forward, which must lie outside the validity of the test certificates.
  const std::vector<Row> rows = {
      {"other_name", [](Config& c) { c.ServerName = "example.test"; },
       "tls: failed to verify certificate: x509: hostname mismatch"},
      {"unknown_root",
       [](Config& c) {
         auto other = tlstest::IssueSelfSigned("Other Root", true);
         c.RootCAs = std::make_shared<const CertPool>(std::vector<std::string>{other.der});
       },
       "tls: failed to verify certificate: x509: unable to get local issuer certificate"},
      {"empty_pool", [](Config& c) { c.RootCAs = std::make_shared<const CertPool>(); },
       "tls: failed to verify certificate: x509: no trusted certificate authorities"},
      {"clock_before_validity", [](Config& c) { c.Time = [] { return std::chrono::system_clock::now() - 48h; }; },
       "tls: failed to verify certificate: x509: certificate is not yet valid"},
      {"clock_after_validity", [](Config& c) { c.Time = [] { return std::chrono::system_clock::now() + 24h * 60; }; },
       "tls: failed to verify certificate: x509: certificate has expired"},
  };
  for (const auto& r : rows) {
    Config cfg = trusting();
    r.change(cfg);
    auto got = fetch(cfg);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().message(), r.error) << r.name;
  }
}

TEST_F(ClientContextTest, VerifyConnectionSeesChainsAndDecides) {
  Config cfg = trusting();
  ConnectionState seen;
  cfg.VerifyConnection = [&seen](const ConnectionState& st) -> Result<void> {
    seen = st;
    return {};
  };
  ASSERT_TRUE(fetch(cfg));
  EXPECT_EQ(seen.ServerName, "localhost");
  EXPECT_EQ(seen.PeerCertificates, (std::vector<std::string>{pki_->leaf.der, pki_->intermediate.der}));
  ASSERT_EQ(seen.VerifiedChains.size(), 1u);
  // The server sent two certificates; the verified chain has three because the root comes from the
  // pool.
  EXPECT_EQ(seen.VerifiedChains[0], (std::vector<std::string>{pki_->leaf.der, pki_->intermediate.der, pki_->root.der}));

  cfg.VerifyConnection = [](const ConnectionState&) -> Result<void> { return Fail("refused by hook"); };
  auto got = fetch(cfg);
  ASSERT_FALSE(got);
  // The hook's error arrives word for word, without the prefix that chain failures get.
  EXPECT_EQ(got.error().message(), "refused by hook");
}

TEST_F(ClientContextTest, InsecureSkipsChainButStillRunsHook) {
  // Without InsecureSkipVerify, NewClientContext would refuse the missing ServerName, and the
  // empty pool would trust nothing.
  Config cfg;
  cfg.InsecureSkipVerify = true;
  cfg.RootCAs = std::make_shared<const CertPool>();
  int calls = 0;
  cfg.VerifyConnection = [&calls](const ConnectionState& st) -> Result<void> {
    ++calls;
    EXPECT_TRUE(st.VerifiedChains.empty());
    return {};
  };
  auto got = fetch(cfg);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(calls, 1);
}

TEST_F(ClientContextTest, KeyLogAndAlpn) {
  Config cfg = trusting();
  std::vector<std::string> lines;
  cfg.KeyLogWriter = [&lines](std::string_view line) { lines.emplace_back(line); };
  cfg.NextProtos = {"h2", "http/1.1"};
  ASSERT_TRUE(fetch(cfg));
  ASSERT_FALSE(lines.empty());
  // These labels belong to TLS 1.3; a TLS 1.2 handshake would log CLIENT_RANDOM instead. The
  // secret of either side may come first.
  EXPECT_TRUE(lines.front().starts_with("SERVER_HANDSHAKE_TRAFFIC_SECRET ") ||
              lines.front().starts_with("CLIENT_HANDSHAKE_TRAFFIC_SECRET "))
      << lines.front();
}

// Parsing the operating system's bundle takes milliseconds: it happens once, not per context.
TEST(ClientContextSettingsTest, TrustStoreIsLoadedOncePerPool) {
  Config system;
  system.ServerName = "example.test";
  auto a = NewClientContext(system);
  auto b = NewClientContext(system);
  ASSERT_TRUE(a && b);
  // Equal store addresses prove the sharing, so no handshake or timing is needed.
  X509_STORE* shared = SSL_CTX_get_cert_store(a->get());
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(SSL_CTX_get_cert_store(b->get()), shared) << "the operating system's roots were loaded again";

  auto pki = tlstest::MakePki();
  Config pooled = system;
  pooled.RootCAs = std::make_shared<const CertPool>(std::vector<std::string>{pki.root.der});
  auto c = NewClientContext(pooled);
  auto d = NewClientContext(pooled);
  ASSERT_TRUE(c && d);
  EXPECT_EQ(SSL_CTX_get_cert_store(c->get()), pooled.RootCAs->Store());
  EXPECT_EQ(SSL_CTX_get_cert_store(d->get()), pooled.RootCAs->Store());
  EXPECT_NE(pooled.RootCAs->Store(), shared);
  // Contexts going away leave the shared store to later ones (the sanitizer run sees a store
  // freed too early).
  a->reset();
  b->reset();
  // The references of a and b are gone by now, so the store lives on only through the one
  // systemStore keeps.
  auto e = NewClientContext(system);
  ASSERT_TRUE(e);
  EXPECT_EQ(SSL_CTX_get_cert_store(e->get()), shared);
  EXPECT_NE(X509_STORE_get0_objects(shared), nullptr);
}

TEST(ClientContextSettingsTest, RefusesWhatItCannotHonour) {
  struct Row {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;
  };
  // The second name in {"h2", ""} has length zero, which ALPN cannot carry. 0x0305 is one above
  // VersionTLS13, and 0x0a0a matches none of OpenSSL's suites, so the cipher list comes out empty.
  const std::vector<Row> rows = {
      {"ech", [](Config& c) { c.EncryptedClientHelloConfigList = {0, 0}; },
       "tls: Encrypted Client Hello is not supported by the OpenSSL client"},
      {"no_name", [](Config& c) { c.ServerName.clear(); },
       "tls: either ServerName or InsecureSkipVerify must be set"},
      {"empty_alpn", [](Config& c) { c.NextProtos = {"h2", ""}; }, "tls: invalid NextProtos value"},
      {"bad_version", [](Config& c) { c.MaxVersion = 0x0305; }, "tls: unsupported version"},
      {"unknown_suites", [](Config& c) { c.CipherSuites = {0x0a0a}; }, "tls: no supported cipher suite in CipherSuites"},
  };
  for (const auto& r : rows) {
    Config cfg;
    // A valid name, so that a row fails for its own change alone; no_name clears it again.
    cfg.ServerName = "example.test";
    r.change(cfg);
    auto ctx = NewClientContext(cfg);
    ASSERT_FALSE(ctx) << r.name;
    EXPECT_EQ(ctx.error().message(), r.error) << r.name;
  }
  Config ok;
  ok.ServerName = "example.test";
  ok.CipherSuites = {0xc02b};  // ECDHE-ECDSA-AES128-GCM-SHA256
  // 0x11ec is not in the table of applyCurves and is left out without an error, unlike a suite
  // list with nothing usable in it.
  ok.CurvePreferences = {29, 23, 0x11ec};
  ok.MinVersion = VersionTLS13;
  auto ctx = NewClientContext(ok);
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), VersionTLS13);
  ASSERT_NE(ContextConfig(ctx->get()), nullptr);
  // Read from the copy the context owns, not from ok.
  EXPECT_EQ(ContextConfig(ctx->get())->ServerName, "example.test");
}

}  // namespace
}  // namespace lunvo::component::tls
