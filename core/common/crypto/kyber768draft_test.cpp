#include "common/crypto/kyber768draft.h"

#include <gtest/gtest.h>

#include "common/crypto/test_vectors.h"

namespace lunvo::common::crypto::kyber768draft {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToBytes;

// The published round-3 secret key has ML-KEM's expanded layout, so it loads as one; the
// published ciphertext must give the published round-3 secret (which ML-KEM alone does not).
TEST(Kyber768Draft, DecapsulationMatchesPublishedVectors) {
  const auto v = testing::LoadVectors("kyber768-draft.json");
  ASSERT_FALSE(v["cases"].empty());
  for (const auto& tc : v["cases"]) {
    SCOPED_TRACE("count " + std::to_string(tc["count"].get<int>()));
    auto key = mlkem768::DecapsulationKey::FromBytes(Hex(tc["sk"]));
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(ToBytes(key->PublicKey()), Hex(tc["pk"]));
    const Bytes ct = Hex(tc["ct"]);
    auto ss = Decapsulate(*key, ct);
    ASSERT_TRUE(ss) << ss.error().message();
    EXPECT_EQ(ToBytes(*ss), Hex(tc["ss"]));
    auto plain = key->Decapsulate(ct);
    ASSERT_TRUE(plain);
    EXPECT_NE(ToBytes(*plain), Hex(tc["ss"])) << "the round-3 derivation was skipped";
    // A modified ciphertext gives some other key, never the published one.
    Bytes bad = ct;
    bad[17] ^= 0x01;
    auto other = Decapsulate(*key, bad);
    ASSERT_TRUE(other);
    EXPECT_NE(ToBytes(*other), Hex(tc["ss"]));
  }
}

TEST(Kyber768Draft, WrongCiphertextLengthIsRefused) {
  const auto key = mlkem768::DecapsulationKey::FromSeeds({}, {});
  for (size_t n : {0u, 1087u, 1089u}) EXPECT_FALSE(Decapsulate(key, Bytes(n, 1))) << n;
}

}  // namespace
}  // namespace lunvo::common::crypto::kyber768draft
