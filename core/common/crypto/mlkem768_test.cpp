#include "common/crypto/mlkem768.h"

#include <gtest/gtest.h>

#include "common/crypto/sha3.h"
#include "common/crypto/test_vectors.h"

namespace lunvo::common::crypto::mlkem768 {
namespace {

using testing::Bytes;
using testing::Fixed;
using testing::Hex;
using testing::ToBytes;

const nlohmann::json& vectors() {
  static const nlohmann::json v = testing::LoadVectors("mlkem768.json");
  return v;
}

// Published key generation: (d, z) -> (ek, dk). The expanded dk read back gives the same key.
TEST(MlKem768, KeyGenMatchesPublishedVectors) {
  ASSERT_FALSE(vectors()["keygen"].empty());
  for (const auto& tc : vectors()["keygen"]) {
    SCOPED_TRACE("tcId " + std::to_string(tc["tcId"].get<int>()));
    const auto key = DecapsulationKey::FromSeeds(Fixed<32>(Hex(tc["d"])), Fixed<32>(Hex(tc["z"])));
    EXPECT_EQ(ToBytes(key.PublicKey()), Hex(tc["ek"]));
    EXPECT_EQ(ToBytes(key.Bytes()), Hex(tc["dk"]));
    auto parsed = DecapsulationKey::FromBytes(Hex(tc["dk"]));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(ToBytes(parsed->PublicKey()), Hex(tc["ek"]));
    EXPECT_EQ(ToBytes(parsed->Bytes()), Hex(tc["dk"]));
  }
}

// Published encapsulation: (ek, m) -> (c, k); the published dk decapsulates c to k.
TEST(MlKem768, EncapsMatchesPublishedVectors) {
  ASSERT_FALSE(vectors()["encaps"].empty());
  for (const auto& tc : vectors()["encaps"]) {
    SCOPED_TRACE("tcId " + std::to_string(tc["tcId"].get<int>()));
    auto enc = EncapsulateWithSeed(Hex(tc["ek"]), Fixed<32>(Hex(tc["m"])));
    ASSERT_TRUE(enc) << enc.error().message();
    EXPECT_EQ(ToBytes(enc->ciphertext), Hex(tc["c"]));
    EXPECT_EQ(ToBytes(enc->shared_secret), Hex(tc["k"]));
    auto key = DecapsulationKey::FromBytes(Hex(tc["dk"]));
    ASSERT_TRUE(key) << key.error().message();
    auto k = key->Decapsulate(Hex(tc["c"]));
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(ToBytes(*k), Hex(tc["k"]));
  }
}

// Published decapsulation, two valid ciphertexts and two modified ones whose expected key is
// the implicit-rejection key: a decapsulation that skipped the re-encryption check, or chose
// the wrong key, fails here.
TEST(MlKem768, DecapsMatchesPublishedVectorsWithImplicitRejection) {
  const auto& d = vectors()["decaps"];
  auto key = DecapsulationKey::FromBytes(Hex(d["dk"]));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(ToBytes(key->PublicKey()), Hex(d["ek"]));
  int rejected = 0;
  ASSERT_FALSE(d["cases"].empty());
  for (const auto& tc : d["cases"]) {
    SCOPED_TRACE("tcId " + std::to_string(tc["tcId"].get<int>()));
    auto k = key->Decapsulate(Hex(tc["c"]));
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(ToBytes(*k), Hex(tc["k"]));
    if (tc["reason"] == "modify ciphertext") ++rejected;
  }
  EXPECT_EQ(rejected, 2);
}

// Fresh keys both ways; a changed ciphertext gives SHAKE256(z || c') and not the real key.
TEST(MlKem768, RandomRoundTripAndRejection) {
  for (int round = 0; round < 8; ++round) {
    auto key = DecapsulationKey::Generate();
    ASSERT_TRUE(key) << key.error().message();
    auto enc = Encapsulate(key->PublicKey());
    ASSERT_TRUE(enc) << enc.error().message();
    EXPECT_EQ(key->Decapsulate(enc->ciphertext), enc->shared_secret);

    Ciphertext changed = enc->ciphertext;
    changed[static_cast<std::size_t>(round) * 131 % changed.size()] ^= 0x01;
    const auto dk = key->Bytes();
    SharedSecret rejection;
    Shake256({std::span(dk).last(32), changed}, rejection);
    const SharedSecret got = key->Decapsulate(changed);
    EXPECT_NE(got, enc->shared_secret);
    EXPECT_EQ(got, rejection);
  }
}

struct BadKeyCase {
  std::string name;
  std::function<Bytes(Bytes)> change;  // applied to a valid encapsulation key
};

class BadEncapsulationKey : public ::testing::TestWithParam<BadKeyCase> {};

// The encapsulation key check refuses what a server must reject, and Encapsulate runs it.
TEST_P(BadEncapsulationKey, IsRefused) {
  const Bytes good = Hex(vectors()["encaps"][0]["ek"]);
  ASSERT_TRUE(CheckEncapsulationKey(good));
  const Bytes bad = GetParam().change(good);
  EXPECT_FALSE(CheckEncapsulationKey(bad));
  EXPECT_FALSE(EncapsulateWithSeed(bad, Seed{}));
  EXPECT_FALSE(Encapsulate(bad));
}

// Puts value v into the 12-bit slot `slot` of the key's vector part.
Bytes withCoefficient(Bytes ek, std::size_t slot, unsigned v) {
  const std::size_t at = slot / 2 * 3;
  if (slot % 2 == 0) {
    ek[at] = static_cast<uint8_t>(v);
    ek[at + 1] = static_cast<uint8_t>((ek[at + 1] & 0xf0) | (v >> 8));
  } else {
    ek[at + 1] = static_cast<uint8_t>((ek[at + 1] & 0x0f) | ((v & 0x0f) << 4));
    ek[at + 2] = static_cast<uint8_t>(v >> 4);
  }
  return ek;
}

INSTANTIATE_TEST_SUITE_P(MlKem768, BadEncapsulationKey, ::testing::Values(
    BadKeyCase{"empty", [](Bytes) { return Bytes{}; }},
    BadKeyCase{"one_short", [](Bytes b) { b.pop_back(); return b; }},
    BadKeyCase{"one_long", [](Bytes b) { b.push_back(0); return b; }},
    BadKeyCase{"first_coefficient_q", [](Bytes b) { return withCoefficient(b, 0, 3329); }},
    BadKeyCase{"odd_coefficient_q", [](Bytes b) { return withCoefficient(b, 1, 3329); }},
    BadKeyCase{"last_coefficient_max", [](Bytes b) { return withCoefficient(b, 767, 4095); }}),
    [](const auto& info) { return info.param.name; });

TEST(MlKem768, LargestCanonicalCoefficientIsAccepted) {
  const Bytes good = Hex(vectors()["encaps"][0]["ek"]);
  EXPECT_TRUE(CheckEncapsulationKey(withCoefficient(good, 767, 3328)));
  EXPECT_TRUE(CheckEncapsulationKey(withCoefficient(good, 0, 0)));
}

TEST(MlKem768, MalformedDecapsulationKeyAndCiphertextAreRefused) {
  const Bytes dk = Hex(vectors()["decaps"]["dk"]);
  EXPECT_FALSE(DecapsulationKey::FromBytes(std::span(dk).first(dk.size() - 1)));
  Bytes longer = dk;
  longer.push_back(0);
  EXPECT_FALSE(DecapsulationKey::FromBytes(longer));
  Bytes other_ek = dk;
  other_ek[1152 + 5] ^= 0x10;  // the embedded encapsulation key no longer matches its hash
  EXPECT_FALSE(DecapsulationKey::FromBytes(other_ek));
  Bytes other_hash = dk;
  other_hash[1152 + 1184] ^= 0x01;
  EXPECT_FALSE(DecapsulationKey::FromBytes(other_hash));

  auto key = DecapsulationKey::FromBytes(dk);
  ASSERT_TRUE(key);
  const Bytes c = Hex(vectors()["decaps"]["cases"][0]["c"]);
  EXPECT_FALSE(key->Decapsulate(std::span(c).first(c.size() - 1)));
  Bytes c_long = c;
  c_long.push_back(0);
  EXPECT_FALSE(key->Decapsulate(c_long));
}

}  // namespace
}  // namespace lunvo::common::crypto::mlkem768
