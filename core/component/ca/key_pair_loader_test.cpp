/*
 * Tests generated pairs by decoding them again with OpenSSL, and the loader by feeding it empty
 * texts, PEM and file paths. The loader tests point the data directory at a temporary folder for
 * the length of each test, so relative names resolve there. Reloads are followed through a queue
 * filled by the on_reload hook, which lets a test wait for an event instead of sleeping for a
 * guessed time. Two unrelated PKIs serve as the old and the renewed pair.
 */
#include "component/ca/key_pair_loader.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "component/ca/fingerprint.h"
#include "component/tls/key_pair.h"
#include "component/tls/pem.h"
#include "component/tls/tls_testing.h"
#include "constant/path.h"

namespace lunvo::component::ca {
namespace {

namespace tlstest = tls::tlstest;
using namespace std::chrono_literals;

// d2i_X509 advances the pointer it is given, so it gets a local copy. Bytes that do not parse give
// a null pointer, which callers can test.
std::shared_ptr<X509> parseCert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::shared_ptr<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// Seconds from t to the certificate time.
long secondsFrom(std::time_t t, const ASN1_TIME* when) {
  // The difference comes back as whole days plus remaining seconds, both with the same sign: one
  // year earlier is -365 and 0, giving -31536000.
  int days = 0, secs = 0;
  ASN1_TIME* base = ASN1_TIME_set(nullptr, t);
  ASN1_TIME_diff(&days, &secs, base, when);
  ASN1_TIME_free(base);
  return days * 86400L + secs;
}

// `kind` is both the argument under test and the name of the case, so it may hold only characters
// that a test name allows.
struct KindCase {
  std::string kind;
  int key_id;
  int bits;
};

class RandomKeyPairTest : public testing::TestWithParam<KindCase> {};

TEST_P(RandomKeyPairTest, SelfSignedBareCertificate) {
  const auto& c = GetParam();
  // Taken before the pair is made, while the generator reads its clock after creating the key. The
  // five seconds of tolerance below absorb that gap, which is longest for RSA.
  const std::time_t now = std::time(nullptr);
  auto pair = NewRandomTLSKeyPair(c.kind);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(tls::PemDecode(pair->PrivateKeyPEM)->Type, "PRIVATE KEY");
  // Loads the two texts together, which proves that the key belongs to the certificate.
  auto usable = tls::X509KeyPair(pair->CertificatePEM, pair->PrivateKeyPEM);
  ASSERT_TRUE(usable) << usable.error().message();
  const std::string der = usable->Chain.at(0);
  EXPECT_EQ(pair->Fingerprint, CalculateFingerprint(der));

  auto x = parseCert(der);
  ASSERT_TRUE(x);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 1);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_get_ext_count(x.get()), 0);
  // Verifying with the certificate's own public key shows that it is self-signed.
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(x.get())), c.key_id);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x.get())), c.bits);
  EXPECT_NEAR(secondsFrom(now, X509_get0_notBefore(x.get())), -365L * 86400, 5);
  EXPECT_NEAR(secondsFrom(now, X509_get0_notAfter(x.get())), 365L * 86400, 5);
}

// Both EC kinds share one key id, so the bit count is what tells them apart. The last row shows
// that an unknown kind falls back to RSA.
INSTANTIATE_TEST_SUITE_P(Ca, RandomKeyPairTest,
                         testing::Values(KindCase{"ed25519", EVP_PKEY_ED25519, 256}, KindCase{"p256", EVP_PKEY_EC, 256},
                                         KindCase{"p384", EVP_PKEY_EC, 384}, KindCase{"rsa", EVP_PKEY_RSA, 2048},
                                         KindCase{"anything", EVP_PKEY_RSA, 2048}),
                         [](const auto& info) { return info.param.kind; });

// Collects reload reports so a test can wait for the one it expects.
class Reloads {
public:
  // The hook captures `this`, so the Reloads object must outlive every getter that was given it.
  std::function<void(const Error&)> hook() {
    return [this](const Error& e) {
      std::lock_guard lk(mu_);
      seen_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits (bounded) for the next report; nullopt on time-out.
  std::optional<Error> next(std::chrono::milliseconds wait = 5s) {
    std::unique_lock lk(mu_);
    // The condition is tested before waiting, so a report that arrived before this call is
    // returned at once and none is missed.
    if (!cv_.wait_for(lk, wait, [this] { return !seen_.empty(); })) return std::nullopt;
    Error e = seen_.front();
    seen_.pop_front();
    return e;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> seen_;
};

class KeyPairLoaderTest : public testing::Test {
protected:
  void SetUp() override {
    // The loader reads the home directory from this shared object, so the old value is saved here
    // and put back in TearDown for later tests.
    prev_home_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.path());
  }
  void TearDown() override { constant::Path().SetHomeDir(prev_home_); }
  // Dereferences the Result unchecked, relying on getters not to fail. The string is copied out
  // before the temporary goes away.
  static std::string leafDER(const KeyPairGetter& get) { return (*get())->Chain.at(0); }

  std::string prev_home_;
  tlstest::TempDir home_;
  tlstest::Pki a_ = tlstest::MakePki();
  tlstest::Pki b_ = tlstest::MakePki();
};

TEST_F(KeyPairLoaderTest, EmptyTextsMakeAFreshRsaPair) {
  auto one = NewTLSKeyPairLoader("", "");
  auto two = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(one && two);
  auto x = parseCert(leafDER(*one));
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(x.get())), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x.get())), 2048);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 1);
  // Serial, names and key size are the same in both, so the difference comes from a key generated
  // anew by each call.
  EXPECT_NE(leafDER(*one), leafDER(*two));
  // Compares pointers, not contents: one getter hands out the same object each time.
  EXPECT_EQ((*one)().value(), (*one)().value());
}

TEST_F(KeyPairLoaderTest, PemTextIsFixed) {
  // The certificate text holds two blocks, and their order must survive because a server presents
  // its leaf first.
  auto get = NewTLSKeyPairLoader(a_.leaf.cert_pem + a_.intermediate.cert_pem, a_.leaf.key_pem);
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ((*get)().value()->Chain, (std::vector<std::string>{a_.leaf.der, a_.intermediate.der}));
}

// Links inside the data folder are followed only while they stay inside: a key linked from
// outside is refused, and nothing of it is read into the error.
TEST_F(KeyPairLoaderTest, LinksLeavingTheDataFolderAreRefused) {
  tlstest::TempDir elsewhere;
  const std::string outside_key = elsewhere.Write("k.pem", a_.leaf.key_pem);
  const std::string outside_cert = elsewhere.Write("c.pem", a_.leaf.cert_pem);
  home_.Write("c.pem", a_.leaf.cert_pem);
  home_.Write("k.pem", a_.leaf.key_pem);
  std::filesystem::create_symlink(outside_key, home_.path() + "/linked.key");
  std::filesystem::create_symlink(outside_cert, home_.path() + "/linked.pem");
  // The target is relative to the link's own folder, so this link stays inside the data directory.
  std::filesystem::create_symlink("k.pem", home_.path() + "/inside.key");

  auto key_refused = NewTLSKeyPairLoader("c.pem", "linked.key");
  ASSERT_FALSE(key_refused);
  EXPECT_TRUE(key_refused.error().Is(constant::ErrNotSafePath())) << key_refused.error().message();
  // The error names the link as it was configured, not the file outside that it leads to.
  EXPECT_NE(key_refused.error().message().find("SAFE_PATHS: " + home_.path() + "/linked.key \n"), std::string::npos);
  auto cert_refused = NewTLSKeyPairLoader("linked.pem", "k.pem");
  ASSERT_FALSE(cert_refused);
  EXPECT_TRUE(cert_refused.error().Is(constant::ErrNotSafePath())) << cert_refused.error().message();

  auto inside = NewTLSKeyPairLoader("c.pem", "inside.key");
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ((*inside)().value()->Chain.front(), a_.leaf.der);
}

TEST_F(KeyPairLoaderTest, PathsMustBeAllowedAndReadable) {
  tlstest::TempDir elsewhere;
  const std::string cert = elsewhere.Write("c.pem", a_.leaf.cert_pem);
  home_.Write("k.pem", a_.leaf.key_pem);
  // The certificate path is absolute and outside the home directory; the key alone would be
  // acceptable.
  auto refused = NewTLSKeyPairLoader(cert, "k.pem");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "parse certificate failed, maybe format error:tls: failed to find any PEM data in certificate input, or "
            "path error: path is not subpath of home directory or SAFE_PATHS: " +
                cert + " \n allowed paths: [" + home_.path() + "]");
  EXPECT_TRUE(refused.error().Is(constant::ErrNotSafePath()));

  home_.Write("c.pem", a_.leaf.cert_pem);
  // No k.pem was written to that folder, so getting the safe-path error rather than "No such file"
  // proves that the check comes before opening.
  auto key_refused = NewTLSKeyPairLoader("c.pem", elsewhere.path() + "/k.pem");
  ASSERT_FALSE(key_refused);
  EXPECT_TRUE(key_refused.error().Is(constant::ErrNotSafePath()));
  EXPECT_NE(key_refused.error().message().find("SAFE_PATHS: " + elsewhere.path() + "/k.pem \n"), std::string::npos);

  auto missing = NewTLSKeyPairLoader("c.pem", "nokey.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "parse certificate failed, maybe format error:tls: failed to find any PEM data in certificate input, or "
            "path error: open " +
                home_.path() + "/nokey.pem: No such file or directory");

  // Both files are allowed and readable but come from different PKIs, so the failure arises only
  // when the pair is put together.
  home_.Write("other.key", b_.leaf.key_pem);
  auto mismatch = NewTLSKeyPairLoader("c.pem", "other.key");
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message().find("or path error: tls: private key does not match public key"),
            std::string::npos);
}

TEST_F(KeyPairLoaderTest, WatchedFilesReloadGoodChangesOnly) {
  home_.Write("c.pem", a_.leaf.cert_pem);
  home_.Write("k.pem", a_.leaf.key_pem);
  // Declared before the getter and therefore destroyed after it, as the hook requires.
  Reloads reloads;
  KeyPairLoaderOptions opts;
  opts.settle = 20ms;
  opts.on_reload = reloads.hook();
  auto get = NewTLSKeyPairLoader("c.pem", "k.pem", opts);
  ASSERT_TRUE(get) << get.error().message();
  // Held across the reloads below to show that replacing the pair leaves it untouched.
  const tls::CertificatePtr first = *(*get)();
  EXPECT_EQ(first->Chain.at(0), a_.leaf.der);

  // A renewal: both files replaced. A reload between the two writes may fail (new certificate,
  // old key); the pair settles on the new one.
  home_.Write("c.pem", b_.leaf.cert_pem);
  home_.Write("k.pem", b_.leaf.key_pem);
  // The number of reports is not fixed, as the two writes may cause one reload or several. The
  // loop passes over failures and stops at a report without error once the new leaf is served; a
  // missing report ends the test by time-out.
  for (;;) {
    auto report = reloads.next();
    ASSERT_TRUE(report) << "no reload after the change";
    if (!*report && leafDER(*get) == b_.leaf.der) break;
  }
  EXPECT_EQ(first->Chain.at(0), a_.leaf.der);  // a certificate once given never changes

  // A broken certificate file keeps the pair loaded before.
  home_.Write("c.pem", "-----BEGIN CERTIFICATE-----\nbroken\n");
  auto report = reloads.next();
  ASSERT_TRUE(report) << "no reload after the broken write";
  // An Error converts to true when it holds a failure, so this expects the reload to have been
  // refused.
  EXPECT_TRUE(*report);
  EXPECT_EQ(leafDER(*get), b_.leaf.der);

  // Other files in the folder are not watched.
  home_.Write("unrelated.txt", "x");
  // Restoring the first pair shows that the watch goes on after a failed reload.
  home_.Write("c.pem", a_.leaf.cert_pem);
  home_.Write("k.pem", a_.leaf.key_pem);
  for (;;) {
    auto r = reloads.next();
    ASSERT_TRUE(r);
    if (!*r && leafDER(*get) == a_.leaf.der) break;
  }
}

}  // namespace
}  // namespace lunvo::component::ca
