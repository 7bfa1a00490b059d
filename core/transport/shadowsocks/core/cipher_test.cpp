/*
 * Checks the method table from three sides: key derivation against known digests, the result of a
 * pick for a name and key, and real traffic through the wrappers. The table cases share one body,
 * which follows the error or the success path by whether an error text is set. The round trip
 * derives its key from a password, wraps both ends of a TCP pair with the same cipher and compares
 * the plaintext that arrives.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo::transport::shadowsocks::core {
namespace {

using common::base::testing::bytes;
using common::base::testing::tcpPair;
using common::base::testing::text;

std::string hexOf(std::span<const uint8_t> b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02X}", x);
  return s;
}

// `openssl enc -P -md md5 -nosalt -aes-256-cfb -pass pass:foobar` prints key and IV: together
// the first 48 bytes of the same chain.
TEST(KdfTest, MatchesOpensslBytesToKey) {
  EXPECT_EQ(hexOf(Kdf("foobar", 32)), "3858F62230AC3C915F300C664312C63F568378529614D22DDB49237D2F60BFDF");
  EXPECT_EQ(hexOf(Kdf("foobar", 48)),
            "3858F62230AC3C915F300C664312C63F568378529614D22DDB49237D2F60BFDF0EBF5878E82AF7DA618ED56FC67D4AB7");
  // 24 bytes are 48 hex digits: a shorter key has to be a prefix of a longer one, because the
  // length only decides where the chain is cut.
  EXPECT_EQ(hexOf(Kdf("foobar", 24)), hexOf(Kdf("foobar", 32)).substr(0, 48));
  EXPECT_TRUE(Kdf("foobar", 0).empty());
}

// One row of the table. wantKey is read on success only, so the error rows leave it at 0.
struct PickCase {
  std::string name;
  std::string method;
  size_t keyLen;    // bytes of the given key; 0: derived from the password
  std::string error;  // empty: picked
  size_t wantKey = 0;
};

class PickCipherTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickCipherTest, MatchesTable) {
  const auto& c = GetParam();
  // With keyLen 0 the vector is empty, which makes PickCipher turn to the password.
  std::vector<uint8_t> key(c.keyLen, 7);
  auto r = PickCipher(c.method, key, "password");
  if (!c.error.empty()) {
    // The assertion ends the test if a cipher came back, so error() below is not read from a
    // success.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Key().size(), c.wantKey);
  // Only a derived key can equal the Kdf output; the rows that pass a key, and a cipher without
  // one, stop at the size check.
  if (c.keyLen == 0 && c.wantKey) {
    EXPECT_EQ((*r)->Key(), Kdf("password", c.wantKey));
  }
}

// The lambda at the end names each test after its row, so the names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Shadowsocks, PickCipherTest,
    ::testing::Values(PickCase{"AliasLower", "aes-128-gcm", 0, "", 16}, PickCase{"AliasUpper", "AES-128-GCM", 0, "", 16},
                      PickCase{"CanonicalLower", "aead_aes_128_gcm", 0, "", 16},
                      PickCase{"ChachaAead", "chacha20-ietf-poly1305", 0, "", 32},
                      PickCase{"XChacha8KeepsTwentyRounds", "xchacha8-ietf-poly1305", 0, "", 32},
                      PickCase{"Chacha8", "chacha8-ietf-poly1305", 0, "", 32},
                      PickCase{"StreamIetf", "chacha20-ietf", 0, "", 32}, PickCase{"Rc4Md5", "rc4-md5", 0, "", 16},
                      PickCase{"CfbNotAnAlias", "AES-128-CFB", 0, "", 16}, PickCase{"Ctr256", "aes-256-ctr", 0, "", 32},
                      PickCase{"DummyIgnoresKey", "Dummy", 5, "", 0},
                      PickCase{"NoneIsUnknown", "none", 0, "cipher not supported"},
                      PickCase{"Unknown", "rot13", 0, "cipher not supported"},
                      PickCase{"GivenKeyWrongSize", "AES-128-GCM", 32, "key size error: need 16 bytes"},
                      PickCase{"GivenKeyUsed", "AES-256-GCM", 32, "", 32}),
    [](const auto& info) { return info.param.name; });

// Every method of the table carries a stream both ways through its own wrappers.
TEST(CipherTest, EveryMethodRoundTrips) {
  for (const char* m : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-ccm", "aes-256-ccm",
                        "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305", "rc4-md5", "aes-128-ctr", "aes-192-ctr",
                        "aes-256-ctr", "aes-128-cfb", "aes-256-cfb", "chacha20", "chacha20-ietf", "xchacha20"}) {
    // Adds the method name to a failure message, which would otherwise not tell which turn of the
    // loop failed.
    SCOPED_TRACE(m);
    auto c = PickCipher(m, {}, "pw");
    ASSERT_TRUE(c) << c.error().message();
    auto [a, b] = tcpPair(DefaultRuntime().io());
    auto w = (*c)->StreamConn(std::move(a));
    auto r = (*c)->StreamConn(std::move(b));
    auto ex = DefaultRuntime().executor();
    // The write finishes before the first read starts; that works in one thread because so few
    // bytes fit into the socket buffers.
    ASSERT_TRUE(RunSync(ex, w->Write(bytes("round trip"))));
    std::array<std::byte, 10> buf{};
    size_t got = 0;
    // A Read may return fewer bytes than asked for, so each turn continues behind what has already
    // arrived.
    while (got < buf.size()) {
      auto n = RunSync(ex, r->Read(std::span(buf).subspan(got)));
      ASSERT_TRUE(n) << n.error().message();
      got += *n;
    }
    EXPECT_EQ(text(buf), "round trip");
  }
}

}  // namespace
}  // namespace lunvo::transport::shadowsocks::core
