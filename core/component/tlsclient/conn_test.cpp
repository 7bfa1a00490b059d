// Our client against real servers from Debian packages on loopback.
#include "component/tlsclient/conn.h"

#include <gtest/gtest.h>

#include "component/tls/key_pair.h"
#include "component/tlsclient/peer_test_util.h"

namespace lunvo::component::tlsclient {
namespace {

using namespace testutil;

// One row of the server table: how to start the peer, which browser hello to send, and what must
// be negotiated. want_version holds the wire number, 0x0304 for TLS 1.3 and 0x0303 for TLS 1.2.
struct PeerCase {
  std::string name;
  std::string cert_kind;                  // rsa, ecdsa, rsa-pss, ed25519
  std::vector<std::string> server_flags;  // after the common s_server ones
  ClientHelloID id;
  uint16_t want_version;
  uint16_t want_group;  // 0: not checked
  // Chooses the server program, and with it the option syntax server_flags must use: s_server
  // takes "-tls1_3", while gnutls-serv takes "--priority" strings.
  bool gnutls = false;
};

// The directory is static so the cases of the suite share it. It is created before the first case
// and deleted after the last one, which means files from earlier cases are still there when a
// later case calls MakePki.
class PeerTest : public ::testing::TestWithParam<PeerCase> {
protected:
  static void SetUpTestSuite() { dir_ = new tlstest::TempDir(); }
  static void TearDownTestSuite() { delete dir_; }
  static tlstest::TempDir* dir_;
};
tlstest::TempDir* PeerTest::dir_ = nullptr;

TEST_P(PeerTest, FetchesPage) {
  const PeerCase& c = GetParam();
  const Pki pki = MakePki(*dir_, c.cert_kind);
  std::vector<std::string> argv;
  // Both programs are asked to answer HTTP over TLS, so one request and one set of checks serve
  // either. "{port}" stays a literal here; the test reads the port in use from server.port after
  // the start.
  if (c.gnutls) {
    argv = {"gnutls-serv", "--port", "{port}", "--x509certfile", pki.cert_file, "--x509keyfile", pki.key_file, "--http",
            "--quiet"};
  } else {
    argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", pki.cert_file, "-key", pki.key_file, "-www",
            "-quiet"};
  }
  // The row's flags go last, after the branch, so they apply to whichever program was chosen. An
  // empty list, as in gnutls13_ecdsa, leaves the server's default negotiation in place.
  argv.insert(argv.end(), c.server_flags.begin(), c.server_flags.end());
  Server server = Server::Start(argv);
  // Port 0 means the start failed. ASSERT leaves the test at once, so a server that did not start
  // is not reported as a confusing dial or handshake error.
  ASSERT_NE(server.port, 0) << "server did not start";
  Loop loop;
  auto raw = DialLoopback(loop.io(), server.port);
  ASSERT_TRUE(raw) << raw.error().message();
  Config cfg;
  cfg.ServerName = "localhost";
  // Trust comes from the generated root alone, and ServerName must be a name the generated leaf
  // carries, since the handshake verifies both.
  cfg.RootCAs = pki.roots;
  // HTTP/1.0 needs no Host header and ends the reply by closing the connection, so the request
  // stays one line. The dialed connection is moved into Fetch and raw must not be used afterwards.
  auto got = loop.Run(Fetch(std::move(*raw), cfg, c.id, "GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->state.Version, c.want_version);
  EXPECT_TRUE(got->state.HandshakeComplete);
  // This has to be an ASSERT: the next line indexes the first chain, which would be undefined on
  // an empty list.
  ASSERT_FALSE(got->state.VerifiedChains.empty());
  EXPECT_EQ(got->state.VerifiedChains[0].size(), 2u);  // leaf and our root
  EXPECT_EQ(got->cert_compression, 0) << "no server here compresses certificates";
  // Rows that pin a group give its TLS number: 0x001d is X25519, 0x0017 is P-256 and 0x0018 is
  // P-384. With 0 the choice is left to the two sides, so a change of defaults does not fail the
  // row.
  if (c.want_group) {
    EXPECT_EQ(got->group, c.want_group);
  }
  EXPECT_NE(got->reply.find("200"), std::string::npos) << got->reply.substr(0, 200);
}

const ClientHelloID kChrome{"Chrome", "133"};
const ClientHelloID kFirefox{"Firefox", "120"};
const ClientHelloID kSafari{"Safari", "16.0"};

// The group rows steer the key exchange. In s_server13_hello_retry_p256 the server accepts P-256
// alone, so a hello without a P-256 share must survive a HelloRetryRequest and finish with 0x0017.
// The Firefox row with the same flag covers a hello that already brings that share. The cipher
// rows force one suite each, so every AEAD and both TLS 1.2 signature types meet a foreign
// implementation.
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerTest,
    ::testing::Values(
        PeerCase{"s_server13_x25519_ecdsa", "ecdsa", {"-tls1_3", "-groups", "X25519"}, kChrome, 0x0304, 0x001d},
        PeerCase{"s_server13_x25519_rsa_pss", "rsa", {"-tls1_3", "-groups", "X25519"}, kChrome, 0x0304, 0x001d},
        PeerCase{"s_server13_p256_firefox_share", "ecdsa", {"-tls1_3", "-groups", "P-256"}, kFirefox, 0x0304, 0x0017},
        PeerCase{"s_server13_hello_retry_p256", "rsa", {"-tls1_3", "-groups", "P-256"}, kChrome, 0x0304, 0x0017},
        PeerCase{"s_server13_hello_retry_p384", "ecdsa", {"-tls1_3", "-groups", "P-384"}, kSafari, 0x0304, 0x0018},
        PeerCase{"s_server13_aes256", "ecdsa", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, kChrome, 0x0304, 0},
        PeerCase{"s_server13_chacha", "ecdsa", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, kChrome, 0x0304, 0},
        PeerCase{"s_server12_ecdhe_rsa_gcm", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, kChrome, 0x0303, 0x001d},
        PeerCase{"s_server12_ecdhe_ecdsa_aes256", "ecdsa", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"}, kChrome, 0x0303, 0},
        PeerCase{"s_server12_ecdhe_rsa_chacha", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, kFirefox, 0x0303, 0},
        PeerCase{"s_server12_p256_only", "rsa", {"-tls1_2", "-groups", "P-256"}, kChrome, 0x0303, 0x0017},
        PeerCase{"s_server12_android", "ecdsa", {"-tls1_2"}, ClientHelloID{"Android", "11"}, 0x0303, 0},
        PeerCase{"gnutls13_ecdsa", "ecdsa", {}, kChrome, 0x0304, 0, true},
        PeerCase{"gnutls13_rsa", "rsa", {}, kFirefox, 0x0304, 0, true},
        PeerCase{"gnutls12", "rsa", {"--priority", "NORMAL:-VERS-TLS1.3"}, kChrome, 0x0303, 0, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::component::tlsclient

namespace lunvo::component::tlsclient {
namespace {

using namespace testutil;


// One nginx configuration against one browser hello. protocols is passed on to startNginx and
// limits the server to a single TLS version, which want_version then confirms.
struct NginxCase {
  std::string name;
  std::string protocols;
  ClientHelloID id;
  uint16_t want_version;
  std::string want_alpn;  // Android 11's hello carries no ALPN
};
class NginxTest : public ::testing::TestWithParam<NginxCase> {};

TEST_P(NginxTest, ServesAPage) {
  const NginxCase& c = GetParam();
  // A directory per case, unlike PeerTest. It is declared before nginx, so it is destroyed after
  // it and outlives the server that uses its files.
  tlstest::TempDir dir;
  const Pki pki = MakePki(dir, "rsa");
  Server nginx = startNginx(dir, pki, c.protocols);
  ASSERT_NE(nginx.port, 0) << "nginx did not start";
  Loop loop;
  auto raw = DialLoopback(loop.io(), nginx.port);
  ASSERT_TRUE(raw);
  Config cfg;
  cfg.ServerName = "localhost";
  cfg.RootCAs = pki.roots;
  // The offer is the same for all rows, but the hello decides whether it is sent. That is why the
  // Android row expects an empty protocol although this list is set.
  cfg.NextProtos = {"http/1.1"};
  // HTTP/1.1 requires the Host header, and "Connection: close" makes nginx end the connection
  // after the reply. Without it the keep-alive connection would stay open and a read to the end
  // would wait for the server's timeout.
  auto got = loop.Run(Fetch(std::move(*raw), cfg, c.id, "GET /page HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->state.Version, c.want_version);
  EXPECT_EQ(got->state.NegotiatedProtocol, c.want_alpn);
  // The status line is compared in full: "HTTP/1.1 200 OK" is exactly 15 characters, so a
  // different status or HTTP version fails here.
  EXPECT_EQ(got->reply.substr(0, 15), "HTTP/1.1 200 OK");
  // The body is checked too, so the test proves that application data after the headers was
  // decrypted and not just the first record.
  EXPECT_NE(got->reply.find("served over tls"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Nginx, NginxTest,
                         ::testing::Values(NginxCase{"tls13_chrome", "TLSv1.3", {"Chrome", "133"}, 0x0304, "http/1.1"},
                                           NginxCase{"tls13_firefox", "TLSv1.3", {"Firefox", "120"}, 0x0304, "http/1.1"},
                                           NginxCase{"tls12_safari", "TLSv1.2", {"Safari", "16.0"}, 0x0303, "http/1.1"},
                                           NginxCase{"tls12_android", "TLSv1.2", {"Android", "11"}, 0x0303, ""}),
                         [](const auto& info) { return info.param.name; });

// Certificate faults give the same texts as the engine's own TLS stack on the same server.
struct CertErrorCase {
  std::string name;
  std::string server_name;
  std::string roots;  // "own", "other", "empty"
  // Added to the real clock for certificate checks, which lets a fresh certificate look expired
  // without making an expired one.
  std::chrono::hours clock_offset;
  std::string want;
};
// Two unrelated PKIs are built once for the suite. The server presents the pki_ certificate;
// other_ supplies a root that did not issue it.
class CertErrorTest : public ::testing::TestWithParam<CertErrorCase> {
protected:
  static void SetUpTestSuite() {
    dir_ = new tlstest::TempDir();
    pki_ = new Pki(MakePki(*dir_, "ecdsa"));
    other_ = new Pki(MakePki(*dir_, "rsa"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete other_;
    delete dir_;
  }
  static tlstest::TempDir* dir_;
  static Pki* pki_;
  static Pki* other_;
};
tlstest::TempDir* CertErrorTest::dir_ = nullptr;
Pki* CertErrorTest::pki_ = nullptr;
Pki* CertErrorTest::other_ = nullptr;

TEST_P(CertErrorTest, MatchesTheEngineStack) {
  const CertErrorCase& c = GetParam();
  // One server process answers two connections in turn, first from the engine's stack and then
  // from this client, so both judge the same certificate.
  Server server = Server::Start({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", pki_->cert_file, "-key",
                                 pki_->key_file, "-www", "-quiet"});
  ASSERT_NE(server.port, 0);
  tls::Config engine;
  engine.ServerName = c.server_name;
  // A value other than "own" or "other" yields a new pool without certificates. That differs from
  // leaving RootCAs unset, which would not test an explicitly empty pool.
  engine.RootCAs = c.roots == "own" ? pki_->roots : c.roots == "other" ? other_->roots : std::make_shared<tls::CertPool>();
  const auto offset = c.clock_offset;
  engine.Time = [offset] { return std::chrono::system_clock::now() + offset; };
  auto theirs = tlstest::FetchOverTls(engine, server.port);
  // Both attempts must fail before their errors can be read; a success here would make the error()
  // calls below meaningless.
  ASSERT_FALSE(theirs);

  Config ours;
  // Name, roots and clock are copied from the engine's configuration, so a difference in the
  // messages can come only from the two implementations.
  ours.ServerName = engine.ServerName;
  ours.RootCAs = engine.RootCAs;
  ours.Time = engine.Time;
  Loop loop;
  auto raw = DialLoopback(loop.io(), server.port);
  ASSERT_TRUE(raw);
  auto got = loop.Run(Fetch(std::move(*raw), ours, {"Chrome", "133"}, "GET / HTTP/1.0\r\n\r\n"));
  ASSERT_FALSE(got);
  // The fixed text catches a change made in both stacks at once; the comparison after it catches
  // the two drifting apart.
  EXPECT_EQ(got.error().message(), c.want);
  EXPECT_EQ(got.error().message(), theirs.error().message());
}

// Each row breaks one condition and keeps the others valid. For the expired row the offset is 24 *
// 60 = 1440 hours, or 60 days ahead, which must lie beyond the generated certificate's end date.
INSTANTIATE_TEST_SUITE_P(
    Faults, CertErrorTest,
    ::testing::Values(
        CertErrorCase{"wrong_name", "other.example", "own", std::chrono::hours(0),
                      "tls: failed to verify certificate: x509: hostname mismatch"},
        CertErrorCase{"unknown_authority", "localhost", "other", std::chrono::hours(0),
                      "tls: failed to verify certificate: x509: unable to get local issuer certificate"},
        CertErrorCase{"expired_at_the_configured_clock", "localhost", "own", std::chrono::hours(24 * 60),
                      "tls: failed to verify certificate: x509: certificate has expired"},
        CertErrorCase{"empty_pool", "localhost", "empty", std::chrono::hours(0),
                      "tls: failed to verify certificate: x509: no trusted certificate authorities"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::component::tlsclient


namespace lunvo::component::tlsclient {
namespace {

using namespace testutil;

// A server that requires a client certificate issued by the client PKI's root.
struct ClientCertCase {
  std::string name;
  std::string version_flag;   // -tls1_3 / -tls1_2
  std::string client_kind;    // ecdsa / rsa; "" : no client certificate
  bool through_callback;      // GetClientCertificate instead of Certificates
  // False for the rows without a client certificate, where the server is expected to refuse.
  bool want_page;
};
class ClientCertTest : public ::testing::TestWithParam<ClientCertCase> {};

TEST_P(ClientCertTest, AnswersTheRequest) {
  const ClientCertCase& c = GetParam();
  tlstest::TempDir server_dir, client_dir;
  const Pki server_pki = MakePki(server_dir, "ecdsa");
  // A client PKI is made even when the row sends no certificate, because the server still needs a
  // CA file to demand one from.
  const Pki client_pki = MakePki(client_dir, c.client_kind.empty() ? "ecdsa" : c.client_kind, "client");
  // The capital "-Verify" makes s_server fail a client that sends no certificate, whereas
  // "-verify" would merely ask. The "-CAfile" root both checks the client's chain and supplies the
  // CA name in the request.
  Server server = Server::Start({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", server_pki.cert_file, "-key",
                                 server_pki.key_file, "-www", "-quiet", c.version_flag, "-Verify", "1", "-CAfile",
                                 client_pki.ca_file});
  ASSERT_NE(server.port, 0);
  Config cfg;
  cfg.ServerName = "localhost";
  cfg.RootCAs = server_pki.roots;
  // Filled through a reference by the callback while loop.Run is working, so it must outlive the
  // fetch.
  std::vector<std::string> seen_cas;
  if (!c.client_kind.empty()) {
    auto pair = tls::LoadX509KeyPair(client_pki.cert_file, client_pki.key_file);
    ASSERT_TRUE(pair) << pair.error().message();
    if (c.through_callback) {
      // The callback holds its own shared pointer, so the certificate stays alive for as long as
      // the configuration can be asked for it.
      auto cert = std::make_shared<const tls::Certificate>(*pair);
      cfg.GetClientCertificate = [cert, &seen_cas](const tls::CertificateRequestInfo& info) -> Result<tls::CertificatePtr> {
        seen_cas = info.AcceptableCAs;
        return cert;
      };
    } else {
      cfg.Certificates = {*pair};
    }
  }
  Loop loop;
  auto raw = DialLoopback(loop.io(), server.port);
  ASSERT_TRUE(raw);
  auto got = loop.Run(Fetch(std::move(*raw), cfg, {"Chrome", "133"}, "GET / HTTP/1.0\r\n\r\n"));
  // A refusal can surface in two ways. A TLS 1.3 client finishes its side of the handshake before
  // the server has judged its certificate, so the failure may come while reading the reply.
  // Testing for a result and a 200 together covers both.
  const bool page = got && got->reply.find(" 200 ") != std::string::npos;
  EXPECT_EQ(page, c.want_page) << (got ? got->reply.substr(0, 300) : got.error().message());
  // Proves that the callback ran and that the CA list of the CertificateRequest was parsed and
  // passed on to it.
  if (c.through_callback) {
    EXPECT_EQ(seen_cas.size(), 1u) << "the server names its one CA";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ClientCertTest,
    ::testing::Values(ClientCertCase{"tls13_ecdsa_callback", "-tls1_3", "ecdsa", true, true},
                      ClientCertCase{"tls13_rsa_configured", "-tls1_3", "rsa", false, true},
                      ClientCertCase{"tls13_none", "-tls1_3", "", false, false},
                      ClientCertCase{"tls12_ecdsa_callback", "-tls1_2", "ecdsa", true, true},
                      ClientCertCase{"tls12_rsa_configured", "-tls1_2", "rsa", false, true},
                      ClientCertCase{"tls12_none", "-tls1_2", "", false, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::component::tlsclient
