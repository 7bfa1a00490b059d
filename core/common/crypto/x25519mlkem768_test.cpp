/*
 * Checks X25519 alone against published vectors, then the hybrid built on it. Fixed inputs (the
 * first ML-KEM encapsulation vector plus Alice's and Bob's keys) make the hybrid results
 * reproducible, so exact bytes can be compared. The parameterised suites feed damaged peer input
 * to both sides and look at the error's identity, not its text.
 */
#include "common/crypto/x25519mlkem768.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "common/crypto/test_vectors.h"

namespace lunvo::common::crypto {
namespace {

using testing::Bytes;
using testing::Fixed;
using testing::Hex;
using testing::ToBytes;

// Hex takes a JSON value, as the vector files supply it, so the literal is wrapped in one first.
Bytes hex(std::string_view s) { return Hex(nlohmann::json(std::string(s))); }

// RFC 7748 section 6.1.
const std::string_view kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const std::string_view kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const std::string_view kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// Lets a share of over a thousand bytes be compared through a 64-digit literal.
std::string sha256Hex(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> md;
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr), 1);
  return common::utils::HexEncode(md);
}

// Computes the secret from both ends: Alice's private key with Bob's public one and the reverse
// must give the same kShared.
TEST(X25519, Rfc7748Vectors) {
  const auto alice = Fixed<32>(hex(kAlicePrivate));
  const auto bob = Fixed<32>(hex(kBobPrivate));
  EXPECT_EQ(ToBytes(x25519::PublicKey(alice).value()), hex(kAlicePublic));
  EXPECT_EQ(ToBytes(x25519::PublicKey(bob).value()), hex(kBobPublic));
  EXPECT_EQ(ToBytes(x25519::SharedSecret(alice, hex(kBobPublic)).value()), hex(kShared));
  EXPECT_EQ(ToBytes(x25519::SharedSecret(bob, hex(kAlicePublic)).value()), hex(kShared));
}

// One peer key that SharedSecret must refuse; name becomes the test's suffix.
struct BadPeerCase {
  std::string name;
  Bytes peer;
};
class X25519BadPeer : public ::testing::TestWithParam<BadPeerCase> {};

// A peer key of the wrong size or of low order (the result would be all zeros) is refused.
TEST_P(X25519BadPeer, IsRefused) {
  auto got = x25519::SharedSecret(Fixed<32>(hex(kAlicePrivate)), GetParam().peer);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(x25519::ErrInvalidPublicKey())) << got.error().message();
}

// Encodes a small u-coordinate: X25519 reads its 32 bytes little-endian, so first = 1 gives u = 1.
// Both 0 and 1 are low-order points, for which any private key yields zeros.
Bytes lowOrder(uint8_t first) {
  Bytes b(32, 0);
  b[0] = first;
  return b;
}

// Lengths 31 and 33 sit on either side of the valid 32, and their filler byte 9 is not zero, so
// size is what gets them refused.
INSTANTIATE_TEST_SUITE_P(X25519, X25519BadPeer, ::testing::Values(
    BadPeerCase{"zero_point", lowOrder(0)},
    BadPeerCase{"point_one", lowOrder(1)},
    BadPeerCase{"short", Bytes(31, 9)},
    BadPeerCase{"long", Bytes(33, 9)},
    BadPeerCase{"empty", Bytes{}}),
    [](const auto& info) { return info.param.name; });

namespace hybrid = x25519mlkem768;

// Parsed on the first call and kept, so the tests share one copy of the vector file's first
// encapsulation case.
const nlohmann::json& encapsCase() {
  static const nlohmann::json v = testing::LoadVectors("mlkem768.json")["encaps"][0];
  return v;
}

// A client whose ML-KEM half is the vector's key and whose X25519 half is Alice's. Each call
// builds a new one with identical contents.
Result<hybrid::ClientKey> exampleClient() {
  auto dk = mlkem768::DecapsulationKey::FromBytes(Hex(encapsCase()["dk"]));
  if (!dk) return Fail(dk.error());
  return hybrid::ClientKey::FromKeys(*std::move(dk), Fixed<32>(hex(kAlicePrivate)));
}

// The worked example assembled from the ML-KEM encapsulation vector and RFC 7748: order and
// framing of both shares and of the secret. A swapped order fails every comparison.
TEST(X25519MLKEM768, WorkedExample) {
  auto client = exampleClient();
  ASSERT_TRUE(client) << client.error().message();
  const Bytes share = ToBytes(client->KeyShare());
  ASSERT_EQ(share.size(), 1216u);
  EXPECT_EQ(sha256Hex(share), "f4b757d8c9cf308eb14e23fa5ad56dc7b407e9fa79aaa32b85ba3c0504f4ee9f");
  // The digest covers the whole share; this comparison pins the first 1184 bytes to the vector's
  // encapsulation key, so a mismatch shows which half is wrong.
  EXPECT_EQ(Bytes(share.begin(), share.begin() + 1184), Hex(encapsCase()["ek"]));
  EXPECT_EQ(ToBytes(client->X25519PrivateKey()), hex(kAlicePrivate));

  // Bob's private key plays the server's ephemeral key, so the X25519 half of the secret must come
  // out as kShared.
  auto server = hybrid::RespondWithSeeds(share, Fixed<32>(Hex(encapsCase()["m"])), Fixed<32>(hex(kBobPrivate)));
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(sha256Hex(server->key_share), "23d3ee1909822e6493bf0e048423224b2e1a37f5f38814d597b1e6ed7f07887d");
  // The first literal is the ML-KEM half, the second repeats kShared.
  const Bytes secret = hex(
      "2696d28e9c61c2a01ce9b1608dcb9d292785a0cd58efb7fe13b1de95f0db55b3"
      "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(ToBytes(server->shared_secret), secret);

  // The client must reach the same 64 bytes by decapsulating, with no access to m or Bob's private
  // key.
  auto finished = client->Finish(server->key_share);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(ToBytes(*finished), secret);
}

// The same round trip through the random entry points, where no expected bytes exist and only
// agreement can be tested.
TEST(X25519MLKEM768, FreshKeysAgree) {
  auto client = hybrid::ClientKey::Generate();
  ASSERT_TRUE(client) << client.error().message();
  auto server = hybrid::Respond(client->KeyShare());
  ASSERT_TRUE(server) << server.error().message();
  auto secret = client->Finish(server->key_share);
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(*secret, server->shared_secret);
  // Two sides that both left the secret zeroed would also agree; this rules that out.
  EXPECT_NE(server->shared_secret, hybrid::SharedSecret{});
}

// One way to damage a share. change receives a valid share by value and returns the bytes the
// receiver will see.
struct BadShareCase {
  std::string name;
  bool server_side;                     // the change hits the client's share (server side) or the server's
  std::function<Bytes(Bytes)> change;
};
class X25519MLKEM768BadShare : public ::testing::TestWithParam<BadShareCase> {};

// Everything a peer can get wrong is refused as an invalid key share.
TEST_P(X25519MLKEM768BadShare, IsRefusedAsInvalidShare) {
  auto client = exampleClient();
  ASSERT_TRUE(client);
  const auto m = Fixed<32>(Hex(encapsCase()["m"]));
  const auto bob = Fixed<32>(hex(kBobPrivate));
  // Gathers the error from either branch, whose success types differ. It is assigned only when the
  // share is refused, so one wrongly accepted is caught by the ASSERT_FALSE below.
  Result<void> outcome;
  if (GetParam().server_side) {
    auto got = hybrid::RespondWithSeeds(GetParam().change(ToBytes(client->KeyShare())), m, bob);
    if (!got) outcome = Fail(got.error());
  } else {
    // The server first answers an undamaged client share, so the change to its reply is the only
    // fault Finish meets.
    auto server = hybrid::RespondWithSeeds(client->KeyShare(), m, bob);
    ASSERT_TRUE(server);
    auto got = client->Finish(GetParam().change(ToBytes(server->key_share)));
    if (!got) outcome = Fail(got.error());
  }
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().Is(hybrid::ErrInvalidKeyShare())) << outcome.error().message();
}

// Both share layouts end in the 32-byte X25519 key, so this gives either one the zero point while
// keeping its length and its ML-KEM part.
Bytes zeroTail(Bytes b) {
  std::fill(b.end() - 32, b.end(), 0);
  return b;
}

// The out-of-range case works on the first 12-bit coefficient, stored low byte first: 0xff in b[0]
// and the low four bits of b[1] set make 0xfff = 4095, above the largest valid value, 3328. The
// length stays 1216, so the encapsulation key check has to catch it. The short and long cases miss
// the required size by one byte.
INSTANTIATE_TEST_SUITE_P(X25519MLKEM768, X25519MLKEM768BadShare, ::testing::Values(
    BadShareCase{"client_share_short", true, [](Bytes b) { b.pop_back(); return b; }},
    BadShareCase{"client_share_long", true, [](Bytes b) { b.push_back(1); return b; }},
    BadShareCase{"client_share_coefficient_out_of_range", true, [](Bytes b) { b[0] = 0xff; b[1] |= 0x0f; return b; }},
    BadShareCase{"client_share_low_order_x25519", true, zeroTail},
    BadShareCase{"server_share_short", false, [](Bytes b) { b.pop_back(); return b; }},
    BadShareCase{"server_share_long", false, [](Bytes b) { b.push_back(1); return b; }},
    BadShareCase{"server_share_low_order_x25519", false, zeroTail}),
    [](const auto& info) { return info.param.name; });

// A changed ciphertext is no error at this layer: it gives a different secret (ML-KEM's
// implicit rejection) and the handshake fails at Finished.
TEST(X25519MLKEM768, ChangedCiphertextGivesOtherSecret) {
  auto client = exampleClient();
  ASSERT_TRUE(client);
  auto server = hybrid::RespondWithSeeds(client->KeyShare(), Fixed<32>(Hex(encapsCase()["m"])),
                                         Fixed<32>(hex(kBobPrivate)));
  ASSERT_TRUE(server);
  Bytes share = ToBytes(server->key_share);
  // Byte 100 lies within the 1088-byte ciphertext, so the server's X25519 key is untouched.
  share[100] ^= 0x40;
  auto secret = client->Finish(share);
  ASSERT_TRUE(secret);
  EXPECT_NE(*secret, server->shared_secret);
  // Only the ML-KEM half may differ; the X25519 half, bytes 32 to 63, still matches.
  EXPECT_TRUE(std::equal(secret->begin() + 32, secret->end(), server->shared_secret.begin() + 32));
}

}  // namespace
}  // namespace lunvo::common::crypto
