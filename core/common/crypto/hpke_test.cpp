/*
 * Checks HPKE base mode in two ways. The vector tests replay published cases, fixing the keys of
 * both sides so that derived keys, ciphertexts and exports can be compared byte for byte. Other
 * tests take a connected sender and recipient from freshPair and probe tampering, roles,
 * mismatched contexts and the export limit, while a table lists which KDF and AEAD ids are
 * accepted. The message tests rest on one rule: each context counts its successful messages, and a
 * ciphertext opens only when the recipient's count equals the one it was sealed at.
 */
#include "common/crypto/hpke.h"

#include <gtest/gtest.h>

#include "common/crypto/test_vectors.h"

namespace lunvo::common::crypto::hpke {
namespace {

using testing::Bytes;
using testing::Fixed;
using testing::Hex;
using testing::ToBytes;

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

class HpkeVectors : public ::testing::TestWithParam<int> {
protected:
  // The JSON is loaded once and shared by the tests, so the returned reference stays valid;
  // GetParam() is the index into its case array.
  const nlohmann::json& tc() {
    static const nlohmann::json v = testing::LoadVectors("hpke.json");
    return v["cases"][GetParam()];
  }
  Suite suite() {
    // ASSERT needs a function returning void, so a missing suite is recorded with EXPECT and a
    // default Suite is returned instead of reading an empty optional.
    auto s = SuiteFor(tc()["kdf_id"].get<uint16_t>(), tc()["aead_id"].get<uint16_t>());
    EXPECT_TRUE(s.has_value());
    return s.value_or(Suite{});
  }
};

TEST_P(HpkeVectors, DerivedKeyPairs) {
  auto e = DeriveKeyPair(Hex(tc()["ikmE"]));
  auto r = DeriveKeyPair(Hex(tc()["ikmR"]));
  ASSERT_TRUE(e && r);
  EXPECT_EQ(ToBytes(e->private_key), Hex(tc()["skEm"]));
  EXPECT_EQ(ToBytes(e->public_key), Hex(tc()["pkEm"]));
  EXPECT_EQ(ToBytes(r->private_key), Hex(tc()["skRm"]));
  EXPECT_EQ(ToBytes(r->public_key), Hex(tc()["pkRm"]));
}

// Sender and recipient walk sequence numbers 0 to 256 in step. At the published ones the
// sender's ciphertext must equal the vector and the recipient must open the vector's
// ciphertext; in between they exchange filler messages so both counters advance.
TEST_P(HpkeVectors, SealOpenAndExportMatchPublishedValues) {
  const Bytes info = Hex(tc()["info"]);
  // Fixing the ephemeral key to the published one makes enc and the ciphertexts reproducible,
  // which a comparison with the vectors needs.
  auto sender = SetupBaseSWithEphemeral(suite(), Hex(tc()["pkRm"]), info, Fixed<32>(Hex(tc()["skEm"])));
  ASSERT_TRUE(sender) << sender.error().message();
  EXPECT_EQ(ToBytes(sender->enc), Hex(tc()["enc"]));
  auto recipient = SetupBaseR(suite(), sender->enc, Fixed<32>(Hex(tc()["skRm"])), info);
  ASSERT_TRUE(recipient) << recipient.error().message();

  // The map is ordered, so its last key is the highest published sequence number and ends the loop
  // below. The size check also keeps rbegin() from being read on an empty map.
  std::map<uint64_t, nlohmann::json> published;
  for (const auto& e : tc()["encryptions"]) published[e["seq"].get<uint64_t>()] = e;
  ASSERT_EQ(published.size(), 6u);
  for (uint64_t seq = 0; seq <= published.rbegin()->first; ++seq) {
    ASSERT_EQ(sender->context.Sequence(), seq);
    ASSERT_EQ(recipient->Sequence(), seq);
    auto it = published.find(seq);
    if (it == published.end()) {
      const Bytes filler = ascii("filler " + std::to_string(seq));
      auto ct = sender->context.Seal({}, filler);
      ASSERT_TRUE(ct);
      auto pt = recipient->Open({}, *ct);
      ASSERT_TRUE(pt) << "seq " << seq;
      ASSERT_EQ(*pt, filler);
      continue;
    }
    SCOPED_TRACE("seq " + std::to_string(seq));
    const auto& e = it->second;
    auto ct = sender->context.Seal(Hex(e["aad"]), Hex(e["pt"]));
    ASSERT_TRUE(ct) << ct.error().message();
    EXPECT_EQ(*ct, Hex(e["ct"]));
    // The recipient opens the vector's ciphertext, not the sender's, so a sealing error and an
    // opening error show up separately.
    auto pt = recipient->Open(Hex(e["aad"]), Hex(e["ct"]));
    ASSERT_TRUE(pt) << pt.error().message();
    EXPECT_EQ(*pt, Hex(e["pt"]));
  }

  // Exports do not depend on the message counter: after sequence numbers 0 to 256 both counters
  // stand at 257, yet the published values must still come out.
  for (const auto& x : tc()["exports"]) {
    const Bytes context = Hex(x["exporter_context"]);
    const auto length = x["L"].get<std::size_t>();
    auto mine = sender->context.Export(context, length);
    auto theirs = recipient->Export(context, length);
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(*mine, Hex(x["exported_value"]));
    EXPECT_EQ(*theirs, Hex(x["exported_value"]));
  }
}

// The parameter is an index, and the name is chosen from it alone, so the order of the cases in
// hpke.json must stay AES first. A third index would need its own name, because gtest requires
// distinct ones.
INSTANTIATE_TEST_SUITE_P(Rfc9180, HpkeVectors, ::testing::Values(0, 1), [](const auto& info) {
  return info.param == 0 ? std::string("Aes128Gcm") : std::string("ChaCha20Poly1305");
});

struct Pair {
  SenderSetup sender;
  Context recipient;
};

// The recipient key comes from a fixed input, so a test can call DeriveKeyPair(ascii("recipient"))
// again and get the same private key to build further recipients for this sender.
Pair freshPair(Aead aead) {
  auto keys = DeriveKeyPair(ascii("recipient"));
  EXPECT_TRUE(keys);
  auto sender = SetupBaseS(Suite{kKdfHkdfSha256, aead}, keys->public_key, ascii("info"));
  EXPECT_TRUE(sender);
  auto recipient = SetupBaseR(Suite{kKdfHkdfSha256, aead}, sender->enc, keys->private_key, ascii("info"));
  EXPECT_TRUE(recipient);
  return Pair{*std::move(sender), *std::move(recipient)};
}

// A message that fails to open leaves the counter alone, so the genuine one still opens; a
// skipped message makes the next one fail.
TEST(Hpke, FailedOpenKeepsSequence) {
  for (Aead aead : {Aead::Aes128Gcm, Aead::ChaCha20Poly1305}) {
    Pair p = freshPair(aead);
    auto first = p.sender.context.Seal(ascii("aad"), ascii("one"));
    auto second = p.sender.context.Seal(ascii("aad"), ascii("two"));
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 3 + kTagSize);

    Bytes flipped = *first;
    flipped[0] ^= 1;
    Bytes bad_tag = *first;
    bad_tag.back() ^= 0x80;
    // The five cases are a changed ciphertext byte, a changed tag, the wrong associated data, a
    // message sealed at sequence 1 while the recipient expects 0, and 15 bytes, which is shorter
    // than the 16-byte tag.
    for (const auto& [aad, ct] : {std::pair{ascii("aad"), flipped}, std::pair{ascii("aad"), bad_tag},
                                  std::pair{ascii("other"), *first}, std::pair{ascii("aad"), *second},
                                  std::pair{ascii("aad"), Bytes(first->begin(), first->begin() + 15)}}) {
      auto got = p.recipient.Open(aad, ct);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrOpen()));
      EXPECT_EQ(p.recipient.Sequence(), 0u);
    }
    auto one = p.recipient.Open(ascii("aad"), *first);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, ascii("one"));
    auto two = p.recipient.Open(ascii("aad"), *second);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, ascii("two"));
  }
}

TEST(Hpke, EachSideKeepsToItsRole) {
  Pair p = freshPair(Aead::Aes128Gcm);
  auto ct = p.sender.context.Seal({}, ascii("x"));
  ASSERT_TRUE(ct);
  EXPECT_FALSE(p.sender.context.Open({}, *ct));
  EXPECT_FALSE(p.recipient.Seal({}, ascii("x")));
  // The sender stays at 1 from its one Seal and the recipient at 0, so refused calls use up no
  // sequence number and the Open below still matches.
  EXPECT_EQ(p.sender.context.Sequence(), 1u);
  EXPECT_EQ(p.recipient.Sequence(), 0u);
  EXPECT_TRUE(p.recipient.Open({}, *ct));
}

// The empty plaintext still carries a tag, and the other side's different info or key gives
// no usable context.
TEST(Hpke, EmptyMessageAndWrongContext) {
  Pair p = freshPair(Aead::ChaCha20Poly1305);
  auto ct = p.sender.context.Seal({}, {});
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), kTagSize);

  auto keys = DeriveKeyPair(ascii("recipient"));
  const Suite suite{kKdfHkdfSha256, Aead::ChaCha20Poly1305};
  // Base mode setup has nothing to verify the peer's info, key or suite against, so it succeeds
  // with a mismatched one. The difference only shows when Open fails to authenticate.
  auto other_info = SetupBaseR(suite, p.sender.enc, keys->private_key, ascii("other info"));
  ASSERT_TRUE(other_info);
  EXPECT_FALSE(other_info->Open({}, *ct));
  auto other_key = SetupBaseR(suite, p.sender.enc, DeriveKeyPair(ascii("someone else"))->private_key, ascii("info"));
  ASSERT_TRUE(other_key);
  EXPECT_FALSE(other_key->Open({}, *ct));
  auto other_suite = SetupBaseR(Suite{kKdfHkdfSha256, Aead::Aes128Gcm}, p.sender.enc, keys->private_key, ascii("info"));
  ASSERT_TRUE(other_suite);
  EXPECT_FALSE(other_suite->Open({}, *ct));
  // The matching recipient opens the same ciphertext, which proves that the failures above come
  // from the contexts and not from the message.
  EXPECT_TRUE(p.recipient.Open({}, *ct));
}

TEST(Hpke, UnusableKeysAreRefused) {
  const Suite suite;
  auto keys = DeriveKeyPair(ascii("recipient"));
  // Lengths 0, 31 and 33 miss the required 32. The all-zero key has the right length but is a
  // low-order point, giving an all-zero shared secret with any private key.
  for (const Bytes& bad : {Bytes{}, Bytes(31, 9), Bytes(33, 9), Bytes(32, 0)}) {
    EXPECT_FALSE(SetupBaseS(suite, bad, {}));
    auto r = SetupBaseR(suite, bad, keys->private_key, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(x25519::ErrInvalidPublicKey())) << r.error().message();
  }
  // The key is good here, so the refusal comes from the KDF id alone.
  EXPECT_FALSE(SetupBaseS(Suite{0x0002, Aead::Aes128Gcm}, keys->public_key, {}));
}

TEST(Hpke, ExportLengthLimit) {
  Pair p = freshPair(Aead::Aes128Gcm);
  // HKDF-Expand yields at most 255 hash blocks, so with SHA-256 the limit is 255 * 32 = 8160 bytes
  // and 8161 must fail.
  EXPECT_TRUE(p.sender.context.Export({}, 255 * 32));
  EXPECT_FALSE(p.sender.context.Export({}, 255 * 32 + 1));
}

struct SuiteCase {
  std::string name;
  uint16_t kdf, aead;
  // Empty when SuiteFor must refuse the pair of ids.
  std::optional<Aead> want;
};
class HpkeSuiteFor : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(HpkeSuiteFor, PicksOnlyWhatIsImplemented) {
  const auto got = SuiteFor(GetParam().kdf, GetParam().aead);
  // This has to be fatal: once both sides agree on having a value, reading want inside the branch
  // below is valid.
  ASSERT_EQ(got.has_value(), GetParam().want.has_value());
  if (got) {
    EXPECT_EQ(got->aead, *GetParam().want);
    EXPECT_EQ(got->kdf, kKdfHkdfSha256);
  }
}

// The refused rows pair a supported KDF with an unsupported AEAD or the reverse, so one good id is
// not enough.
INSTANTIATE_TEST_SUITE_P(Hpke, HpkeSuiteFor, ::testing::Values(
    SuiteCase{"sha256_aes128", 1, 1, Aead::Aes128Gcm},
    SuiteCase{"sha256_chacha", 1, 3, Aead::ChaCha20Poly1305},
    SuiteCase{"sha256_aes256", 1, 2, std::nullopt},
    SuiteCase{"sha256_export_only", 1, 0xffff, std::nullopt},
    SuiteCase{"sha384_aes128", 2, 1, std::nullopt},
    SuiteCase{"sha512_chacha", 3, 3, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::common::crypto::hpke
