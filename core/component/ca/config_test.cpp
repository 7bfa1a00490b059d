/*
 * Runs completed TLS settings through real handshakes with local servers and compares error texts,
 * which tell apart a failure of the stack's own check, of the pin verifier and of completing the
 * settings. The servers and their certificate files are made once for the suite. The engine pool,
 * the clock offset and the home folder are process-wide, so SetUp and TearDown put them back
 * around each test, and a test that needs the server's root trusted adds it itself.
 */
#include "component/ca/config.h"

#include <gtest/gtest.h>

#include "component/ca/fingerprint.h"
#include "component/ca/pool.h"
#include "component/tls/tls_testing.h"
#include "constant/path.h"
#include "ntp/clock.h"

namespace lunvo::component::ca {
namespace {

namespace tlstest = tls::tlstest;
using namespace std::chrono_literals;

// Two s_servers on loopback, both presenting leaf + intermediate for localhost; the second
// also requires a client certificate issued under the client PKI.
class GetTLSConfigTest : public testing::Test {
protected:
  // The raw pointers own their objects until TearDownTestSuite; if an ASSERT returns early here,
  // the remaining ones stay null, which delete accepts.
  static void SetUpTestSuite() {
    pki_ = new tlstest::Pki(tlstest::MakePki());
    client_pki_ = new tlstest::Pki(tlstest::MakePki());
    files_ = new tlstest::TempDir();
    tlstest::OpenSslServer::Options o;
    o.cert_file = files_->Write("leaf.pem", pki_->leaf.cert_pem);
    o.key_file = files_->Write("leaf.key", pki_->leaf.key_pem);
    o.chain_file = files_->Write("chain.pem", pki_->intermediate.cert_pem);
    auto server = tlstest::OpenSslServer::Start(o);
    ASSERT_TRUE(server) << server.error().message();
    server_ = server->release();
    // Set only after the first server has started, so that server keeps accepting clients without
    // a certificate and only the second demands one.
    o.client_ca_file = files_->Write("client-ca.pem", client_pki_->root.cert_pem);
    auto mutual = tlstest::OpenSslServer::Start(o);
    ASSERT_TRUE(mutual) << mutual.error().message();
    mutual_ = mutual->release();
  }
  static void TearDownTestSuite() {
    delete mutual_;
    delete server_;
    delete files_;
    delete client_pki_;
    delete pki_;
  }
  void SetUp() override {
    prev_home_ = constant::Path().HomeDir();
    // Relative certificate paths are resolved against the home folder and paths outside it are
    // refused, so each test gets a fresh one of its own.
    constant::Path().SetHomeDir(home_.path());
    ResetCertificate();
  }
  void TearDown() override {
    ntp::SetOffset(0ns);
    ResetCertificate();
    constant::Path().SetHomeDir(prev_home_);
  }

  static Option forHost(std::string name) {
    Option o;
    o.TLSConfig.emplace();
    o.TLSConfig->ServerName = std::move(name);
    return o;
  }
  // Completes the settings and fetches from the server; "config: ..." when completing failed.
  static Result<std::string> fetch(Option option, const tlstest::OpenSslServer* server = nullptr) {
    auto cfg = GetTLSConfig(std::move(option));
    if (!cfg) return Fail(cfg.error().wrap("config"));
    return tlstest::FetchOverTls(*cfg, (server ? server : server_)->port());
  }

  static tlstest::Pki* pki_;
  static tlstest::Pki* client_pki_;
  static tlstest::TempDir* files_;
  static tlstest::OpenSslServer* server_;
  static tlstest::OpenSslServer* mutual_;
  std::string prev_home_;
  tlstest::TempDir home_;
};
tlstest::Pki* GetTLSConfigTest::pki_ = nullptr;
tlstest::Pki* GetTLSConfigTest::client_pki_ = nullptr;
tlstest::TempDir* GetTLSConfigTest::files_ = nullptr;
tlstest::OpenSslServer* GetTLSConfigTest::server_ = nullptr;
tlstest::OpenSslServer* GetTLSConfigTest::mutual_ = nullptr;

TEST_F(GetTLSConfigTest, EnginePoolAndEngineClock) {
  // The test root is in no pool yet.
  auto unknown = fetch(forHost("localhost"));
  // Failing first proves that the later success comes from AddCertificate and not from a root that
  // was trusted already.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "tls: failed to verify certificate: x509: unable to get local issuer certificate");

  ASSERT_TRUE(AddCertificate(pki_->root.cert_pem));
  auto ok = fetch(forHost("localhost"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "HTTP/1.0 200 ok");

  // By the engine clock the leaf (valid since an hour ago) is not valid yet.
  ntp::SetOffset(-48h);
  auto early = fetch(forHost("localhost"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "tls: failed to verify certificate: x509: certificate is not yet valid");
  auto cfg = GetTLSConfig(forHost("localhost"));
  ASSERT_TRUE(cfg);
  // The offset is 48 hours back; comparing against 47 leaves an hour of slack for the time between
  // the two clock readings.
  EXPECT_LT(cfg->Time(), std::chrono::system_clock::now() - 47h);
}

// A profile's outbounds complete their settings before the profile's custom CAs are installed
// (and keep them until the next profile): every handshake trusts the pool of its own moment.
TEST_F(GetTLSConfigTest, ConfigurationsFollowThePoolAtEachHandshake) {
  auto before = GetTLSConfig(forHost("localhost"));
  ASSERT_TRUE(before);
  // Pointer equality: the settings share the pool object of this moment rather than a copy, and
  // AddCertificate below puts a new pool in its place.
  EXPECT_EQ(before->RootCAs, GetCertPool());
  ASSERT_TRUE(AddCertificate(pki_->root.cert_pem));
  EXPECT_FALSE(before->RootCAs->Contains(pki_->root.der));  // the pool handed out never changes
  EXPECT_TRUE(tls::TrustedRoots(*before)->Contains(pki_->root.der));
  auto added = tlstest::FetchOverTls(*before, server_->port());
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, "HTTP/1.0 200 ok");

  // Removal is followed as well: the same settings object that just connected fails once the pool
  // is reset.
  ResetCertificate();
  auto dropped = tlstest::FetchOverTls(*before, server_->port());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message(), "tls: failed to verify certificate: x509: unable to get local issuer certificate");
}

TEST_F(GetTLSConfigTest, ZeroTrustWithEmptyBundleTrustsNoOne) {
  ASSERT_TRUE(AddCertificate(pki_->root.cert_pem));
  Option o = forHost("localhost");
  o.ZeroTrust = true;
  auto cfg = GetTLSConfig(o);
  ASSERT_TRUE(cfg);
  ASSERT_NE(cfg->RootCAs, nullptr);  // never the operating system's roots
  EXPECT_TRUE(cfg->RootCAs->Empty());
  auto got = fetch(o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "tls: failed to verify certificate: x509: no trusted certificate authorities");
}

// Settings handed in with a pool source of their own: zero trust drops it, the engine pool
// replaces it.
TEST_F(GetTLSConfigTest, GivenRootSourceIsReplaced) {
  ASSERT_TRUE(AddCertificate(pki_->root.cert_pem));
  Option o = forHost("localhost");
  // An empty pool as the given source makes a leftover visible: if it survived, TrustedRoots would
  // return it instead of the engine pool.
  o.TLSConfig->GetRootCAs = [] { return std::make_shared<const tls::CertPool>(); };
  auto engine = GetTLSConfig(o);
  ASSERT_TRUE(engine);
  EXPECT_EQ(tls::TrustedRoots(*engine), GetCertPool());
  o.ZeroTrust = true;
  auto zero = GetTLSConfig(o);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->GetRootCAs);
  EXPECT_FALSE(tls::TrustedRoots(*zero)->Contains(pki_->root.der));
}

TEST_F(GetTLSConfigTest, LeafPinReplacesEveryCheck) {
  // The name does not match the leaf and the root is in no pool, so only the pin can let this
  // connection through. The second fetch, with the clock a year ahead, must pass by the same rule.
  Option o = forHost("not-the-name.example");
  o.Fingerprint = CalculateFingerprint(pki_->leaf.der);
  auto got = fetch(o);
  ASSERT_TRUE(got) << got.error().message();
  ntp::SetOffset(24h * 365);
  EXPECT_TRUE(fetch(o));
}

TEST_F(GetTLSConfigTest, IntermediatePinChecksNameAndEngineClock) {
  Option o = forHost("localhost");
  // The server sends the leaf at index 0 and the intermediate at index 1, so this pin matches at 1
  // and the verifier checks the leaf with the intermediate as its anchor. The root is never
  // installed here, which shows that the engine pool plays no part.
  o.Fingerprint = CalculateFingerprint(pki_->intermediate.der);
  auto got = fetch(o);
  ASSERT_TRUE(got) << got.error().message();

  o.TLSConfig->ServerName = "other.example";
  got = fetch(o);
  ASSERT_FALSE(got);
  // The text has no "tls: failed to verify certificate" prefix because it comes from the pin
  // verifier; the stack's own check is off.
  EXPECT_EQ(got.error().message(), "x509: hostname mismatch");

  o.TLSConfig->ServerName = "localhost";
  ntp::SetOffset(-48h);
  got = fetch(o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "x509: certificate is not yet valid");
}

TEST_F(GetTLSConfigTest, PinOfACertificateNotPresented) {
  Option o = forHost("localhost");
  o.Fingerprint = CalculateFingerprint(pki_->root.der);  // the server does not send its root
  auto got = fetch(o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "certificate fingerprints do not match");

  o.Fingerprint = "chrome";
  got = fetch(o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "config: `fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
            "fingerprint, use `client-fingerprint`");
}

TEST_F(GetTLSConfigTest, ClientCertificateFromTextOrFiles) {
  Option o = forHost("localhost");
  // Pinning the leaf settles the server's side, so the missing client certificate is the only
  // reason left for the failure.
  o.Fingerprint = CalculateFingerprint(pki_->leaf.der);
  EXPECT_FALSE(fetch(o, mutual_)) << "the server requires a client certificate";

  // Leaf first, then its issuer: the server was given only the client root, so it needs the
  // intermediate from the client to build the chain.
  const std::string chain = client_pki_->leaf.cert_pem + client_pki_->intermediate.cert_pem;
  o.Certificate = chain;
  o.PrivateKey = client_pki_->leaf.key_pem;
  auto got = fetch(o, mutual_);
  ASSERT_TRUE(got) << got.error().message();

  home_.Write("client.pem", chain);
  home_.Write("client.key", client_pki_->leaf.key_pem);
  o.Certificate = "client.pem";
  o.PrivateKey = "client.key";
  got = fetch(o, mutual_);
  ASSERT_TRUE(got) << got.error().message();

  // A pair from another PKI is sent but refused by the server.
  o.Certificate = pki_->leaf.cert_pem;
  o.PrivateKey = pki_->leaf.key_pem;
  EXPECT_FALSE(fetch(o, mutual_));

  // This folder lies outside home_, so the path is refused while the settings are completed; no
  // client.pem was written there, and the error is still about the path.
  o.Certificate = files_->path() + "/client.pem";
  auto outside = GetTLSConfig(o);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(constant::ErrNotSafePath()));
}

TEST_F(GetTLSConfigTest, GivenSettingsAreKept) {
  Option o = forHost("localhost");
  o.TLSConfig->NextProtos = {"http/1.1"};
  o.TLSConfig->MinVersion = tls::VersionTLS13;
  auto cfg = GetTLSConfig(o);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ServerName, "localhost");
  EXPECT_EQ(cfg->NextProtos, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(cfg->MinVersion, tls::VersionTLS13);
  // Without a pin or a client certificate the matching hooks stay unset, so the stack's own checks
  // remain in force.
  EXPECT_FALSE(cfg->InsecureSkipVerify);
  EXPECT_FALSE(cfg->VerifyConnection);
  EXPECT_FALSE(cfg->GetClientCertificate);
  auto fresh = GetTLSConfig(Option{});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->ServerName.empty());
  EXPECT_TRUE(fresh->Time);
}

}  // namespace
}  // namespace lunvo::component::ca
