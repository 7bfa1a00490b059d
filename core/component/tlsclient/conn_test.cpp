// Our client against real servers from Debian packages on loopback.
#include "component/tlsclient/conn.h"

#include <gtest/gtest.h>

#include "component/tlsclient/peer_test_util.h"

namespace lunvo::component::tlsclient {
namespace {

using namespace testutil;

struct PeerCase {
  std::string name;
  std::string cert_kind;                  // rsa, ecdsa, rsa-pss, ed25519
  std::vector<std::string> server_flags;  // after the common s_server ones
  ClientHelloID id;
  uint16_t want_version;
  uint16_t want_group;  // 0: not checked
  bool gnutls = false;
};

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
  if (c.gnutls) {
    argv = {"gnutls-serv", "--port", "{port}", "--x509certfile", pki.cert_file, "--x509keyfile", pki.key_file, "--http",
            "--quiet"};
  } else {
    argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", pki.cert_file, "-key", pki.key_file, "-www",
            "-quiet"};
  }
  argv.insert(argv.end(), c.server_flags.begin(), c.server_flags.end());
  Server server = Server::Start(argv);
  ASSERT_NE(server.port, 0) << "server did not start";
  Loop loop;
  auto raw = DialLoopback(loop.io(), server.port);
  ASSERT_TRUE(raw) << raw.error().message();
  Config cfg;
  cfg.ServerName = "localhost";
  cfg.RootCAs = pki.roots;
  auto got = loop.Run(Fetch(std::move(*raw), cfg, c.id, "GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->state.Version, c.want_version);
  EXPECT_TRUE(got->state.HandshakeComplete);
  ASSERT_FALSE(got->state.VerifiedChains.empty());
  EXPECT_EQ(got->state.VerifiedChains[0].size(), 2u);  // leaf and our root
  if (c.want_group) EXPECT_EQ(got->group, c.want_group);
  EXPECT_NE(got->reply.find("200"), std::string::npos) << got->reply.substr(0, 200);
}

const ClientHelloID kChrome{"Chrome", "133"};
const ClientHelloID kFirefox{"Firefox", "120"};
const ClientHelloID kSafari{"Safari", "16.0"};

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
