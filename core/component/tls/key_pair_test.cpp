/*
 * Checks X509KeyPair on PEM text, its exact error texts, and LoadX509KeyPair on files in a
 * temporary folder. The tests share one generated set of a root, an intermediate and a leaf
 * certificate with their keys, made once for the suite and only read afterwards.
 */
#include "component/tls/key_pair.h"

#include <gtest/gtest.h>

#include "component/tls/pem.h"
#include "component/tls/tls_testing.h"

namespace lunvo::component::tls {
namespace {

class KeyPairTest : public testing::Test {
protected:
  static void SetUpTestSuite() { pki_ = new tlstest::Pki(tlstest::MakePki()); }
  static void TearDownTestSuite() { delete pki_; }
  static tlstest::Pki* pki_;
};
tlstest::Pki* KeyPairTest::pki_ = nullptr;

TEST_F(KeyPairTest, ChainAndKeyInEveryEncoding) {
  const auto& leaf = pki_->leaf;
  auto pair = X509KeyPair(leaf.cert_pem + pki_->intermediate.cert_pem, leaf.key_pem);
  ASSERT_TRUE(pair) << pair.error().message();
  // The chain keeps the order of the input blocks, leaf first.
  EXPECT_EQ(pair->Chain, (std::vector<std::string>{leaf.der, pki_->intermediate.der}));
  // A SEC 1 "EC PRIVATE KEY" is accepted and stored as PKCS #8, the same as the PKCS #8 input.
  const std::string sec1 = tlstest::TraditionalKeyPEM(leaf.key.get());
  ASSERT_NE(sec1.find("EC PRIVATE KEY"), std::string::npos);
  auto from_sec1 = X509KeyPair(leaf.cert_pem, sec1);
  ASSERT_TRUE(from_sec1) << from_sec1.error().message();
  EXPECT_EQ(from_sec1->PrivateKey, pair->PrivateKey);
  // PKCS #8 input comes out byte for byte, although X509KeyPair encodes the key anew.
  EXPECT_EQ(PemDecode(leaf.key_pem)->Bytes, pair->PrivateKey);
}

TEST_F(KeyPairTest, ErrorTexts) {
  const auto& leaf = pki_->leaf;
  struct Row {
    std::string cert, key, error;
  };
  // In the second row the arguments are swapped, so the certificate input holds a single key block
  // and gets the hint about switched inputs before the key input is looked at. The root's key
  // parses but belongs to another certificate, which sets that mismatch apart from the parse
  // failure of the last row.
  const std::vector<Row> rows = {
      {"", leaf.key_pem, "tls: failed to find any PEM data in certificate input"},
      {leaf.key_pem, leaf.cert_pem,
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
      {PemEncode("A", "x") + PemEncode("B", "y"), leaf.key_pem,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [A B]"},
      {leaf.cert_pem, "", "tls: failed to find any PEM data in key input"},
      {leaf.cert_pem, leaf.cert_pem, "tls: found a certificate rather than a key in the PEM for the private key"},
      {leaf.cert_pem, pki_->root.key_pem, "tls: private key does not match public key"},
      {leaf.cert_pem, PemEncode("PRIVATE KEY", "garbage"), "tls: failed to parse private key"},
  };
  for (const auto& r : rows) {
    auto got = X509KeyPair(r.cert, r.key);
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error().message(), r.error);
  }
}

TEST_F(KeyPairTest, LoadsFiles) {
  tlstest::TempDir dir;
  const auto cert = dir.Write("c.pem", pki_->leaf.cert_pem);
  const auto key = dir.Write("k.pem", pki_->leaf.key_pem);
  auto pair = LoadX509KeyPair(cert, key);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->Chain.front(), pki_->leaf.der);
  auto missing = LoadX509KeyPair(dir.path() + "/none.pem", key);
  ASSERT_FALSE(missing);
  // LoadX509KeyPair passes ReadFile's error on unchanged, so the message names the missing one of
  // the two files.
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/none.pem: No such file or directory");
  EXPECT_TRUE(missing.error().HasCode(std::errc::no_such_file_or_directory)) << "the kind travels with the text";
}

}  // namespace
}  // namespace lunvo::component::tls
