/*
 * Tests pinning in two stages: whether a pin text is parsed or refused with an exact message, then
 * whether the resulting verifier accepts a presented chain. The parse cases are rows of one table
 * and never call the verifier they build. The chain cases go through check(), which hashes a
 * certificate and feeds the digest back in as the pin, so hashing, parsing and verifying are
 * exercised together. They share one generated PKI, which they only read.
 */
#include "component/ca/fingerprint.h"

#include <gtest/gtest.h>

#include "component/tls/tls_testing.h"

namespace lunvo::component::ca {
namespace {

namespace tlstest = tls::tlstest;
using namespace std::chrono_literals;

// The colon goes in front of every pair but the first, so none trails: "abcd" becomes "ab:cd".
std::string withColons(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(':');
    out += hex.substr(i, 2);
  }
  return out;
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast on the way in.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CalculateFingerprintTest, Sha256OfTheBytes) {
  EXPECT_EQ(CalculateFingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(CalculateFingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct PinCase {
  std::string name;
  std::string pin;
  std::string error;  // empty: accepted
};

class PinTest : public testing::TestWithParam<PinCase> {};

TEST_P(PinTest, ParsesOrExplains) {
  // No clock is passed because only the parsing of the pin is tested here.
  auto v = NewFingerprintVerifier(GetParam().pin, nullptr);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(v) << v.error().message();
  } else {
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), GetParam().error);
  }
}

const std::string kHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kHint =
    "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
    "`client-fingerprint`";

// The rows also fix the order of the checks. Names are compared before blanks are trimmed and with
// case: " chrome" and "Chrome" both reach the hex decoder, where c is a valid digit and h is the
// first bad one. An invalid byte is reported before an odd length, as the 65 characters of
// inner_blank show. Length comes last: 62 digits decode to 31 bytes and 66 to 33, and both are
// refused because a SHA-256 has 32.
INSTANTIATE_TEST_SUITE_P(
    Ca, PinTest,
    testing::Values(
        PinCase{"lower_hex", kHex, ""},
        PinCase{"upper_pairs_with_colons_and_blanks", "  " + withColons(upper(kHex)) + " \t", ""},
        PinCase{"colons_anywhere", "b:a7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad:", ""},
        PinCase{"odd_length", kHex.substr(1), "fingerprint string decode error: hex: odd length hex string"},
        PinCase{"short", kHex.substr(2), "fingerprint string length error,need sha256 fingerprint"},
        PinCase{"long", kHex + "00", "fingerprint string length error,need sha256 fingerprint"},
        PinCase{"empty_after_trim", " : ", "fingerprint string length error,need sha256 fingerprint"},
        PinCase{"inner_blank", kHex.substr(0, 10) + " " + kHex.substr(10),
                "fingerprint string decode error: hex: invalid byte: U+0020 ' '"},
        PinCase{"browser_name", "chrome", kHint},
        PinCase{"browser_name_360", "360", kHint},
        PinCase{"browser_name_randomized", "randomized", kHint},
        PinCase{"browser_name_other_case", "Chrome", "fingerprint string decode error: hex: invalid byte: U+0068 'h'"},
        PinCase{"browser_name_with_blank", " chrome", "fingerprint string decode error: hex: invalid byte: U+0068 'h'"}),
    [](const auto& info) { return info.param.name; });

class VerifierTest : public testing::Test {
protected:
  static void SetUpTestSuite() { pki_ = new tlstest::Pki(tlstest::MakePki()); }
  static void TearDownTestSuite() { delete pki_; }
  // pin_der is the certificate to pin, not the pin text. A refused pin and a refused chain come
  // back through the same Result, so tests tell them apart by message.
  static Result<void> check(const std::string& pin_der, std::vector<std::string> chain, std::string_view name,
                            std::function<WallTime()> time = nullptr) {
    auto v = NewFingerprintVerifier(CalculateFingerprint(pin_der), std::move(time));
    if (!v) return Fail(v.error());
    return (*v)(chain, name);
  }
  static tlstest::Pki* pki_;
};
tlstest::Pki* VerifierTest::pki_ = nullptr;

TEST_F(VerifierTest, LeafPinAcceptsAnything) {
  // Neither the validity period nor the server name counts once the leaf itself is pinned.
  auto expired = tlstest::MakePki(-48h, -24h);
  EXPECT_TRUE(check(expired.leaf.der, {expired.leaf.der}, "other.example"));
  // The match on the first entry ends the work, so the undecodable second entry does no harm.
  EXPECT_TRUE(check(pki_->leaf.der, {pki_->leaf.der, "garbage"}, "other.example"));
}

TEST_F(VerifierTest, IntermediatePinChecksTheLeafBelowIt) {
  const std::vector<std::string> chain = {pki_->leaf.der, pki_->intermediate.der, "ignored after the match"};
  EXPECT_TRUE(check(pki_->intermediate.der, chain, "localhost"));
  EXPECT_TRUE(check(pki_->intermediate.der, chain, "127.0.0.1"));
  // With the pin at the third place, the intermediate in between has to link the leaf to the
  // pinned root.
  EXPECT_TRUE(check(pki_->root.der, {pki_->leaf.der, pki_->intermediate.der, pki_->root.der}, "localhost"));

  // A pin above the leaf replaces the root only; the name is still checked.
  auto wrong_name = check(pki_->intermediate.der, chain, "example.test");
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().message(), "x509: hostname mismatch");
  // Moving the clock back 48 hours puts it before the start of validity, which shows that the
  // injected clock is the one used.
  auto early = check(pki_->intermediate.der, chain, "localhost", [] { return std::chrono::system_clock::now() - 48h; });
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "x509: certificate is not yet valid");

  // A leaf from another issuer presented under the pinned intermediate does not chain to it.
  auto stranger = tlstest::MakePki();
  auto foreign = check(pki_->intermediate.der, {stranger.leaf.der, pki_->intermediate.der}, "localhost");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "x509: unable to get local issuer certificate");
}

TEST_F(VerifierTest, NoMatch) {
  // The pinned root did issue this chain but is not among the presented certificates, and only
  // those are compared.
  auto got = check(pki_->root.der, {pki_->leaf.der, pki_->intermediate.der}, "localhost");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "certificate fingerprints do not match");
  // An empty chain gives the same error, since there is no leaf to look at.
  got = check(pki_->root.der, {}, "localhost");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "certificate fingerprints do not match");
}

}  // namespace
}  // namespace lunvo::component::ca
