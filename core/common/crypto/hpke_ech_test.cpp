// The published ECH configuration and its private key, read through the engine's own ECH
// parsing and key loading, and used with this package's HPKE as an ECH client and server use it.
#include <gtest/gtest.h>

#include "common/crypto/hpke.h"
#include "common/crypto/test_vectors.h"
#include "component/ech/ech.h"
#include "component/ech/echparser/echparser.h"

namespace lunvo::common::crypto::hpke {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToBytes;

namespace echparser = component::ech::echparser;

const nlohmann::json& vectors() {
  static const nlohmann::json v = testing::LoadVectors("ech.json");
  return v;
}

Bytes echInfo(std::span<const uint8_t> config) {
  static constexpr std::string_view kLabel("tls ech\0", 8);  // the label with its zero byte
  Bytes info(kLabel.size() + config.size());
  std::copy(config.begin(), config.end(), std::copy(kLabel.begin(), kLabel.end(), info.begin()));
  return info;
}

TEST(HpkeEch, PublishedConfigParsesToItsKey) {
  auto list = echparser::ParseECHConfigList(Hex(vectors()["derived_locally"]["ech_config_list"]));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const auto& cfg = list->front();
  EXPECT_EQ(cfg.Raw, Hex(vectors()["ech_config"]));
  EXPECT_EQ(cfg.KemID, kKemX25519HkdfSha256);
  EXPECT_EQ(cfg.PublicKey, Hex(vectors()["public_key_x25519"]));
  EXPECT_EQ(std::string(cfg.PublicName.begin(), cfg.PublicName.end()), "public.example");
  // The private key belongs to the public key the configuration publishes.
  auto pub = x25519::PublicKey(testing::Fixed<32>(Hex(vectors()["private_key_x25519"])));
  ASSERT_TRUE(pub);
  EXPECT_EQ(ToBytes(*pub), cfg.PublicKey);
  EXPECT_EQ(echInfo(cfg.Raw), Hex(vectors()["derived_locally"]["hpke_info"]));
}

// The client seals an inner hello (and, after a retry request, a second one on the same
// context) to the configuration's key for each suite it offers; the server, holding the keys
// loaded from an "ECH KEYS" block, opens both.
TEST(HpkeEch, ServerWithLoadedKeyOpensWhatClientSealed) {
  const Bytes config = Hex(vectors()["ech_config"]);
  const Bytes priv = Hex(vectors()["private_key_x25519"]);
  Bytes block;
  for (const Bytes* part : {&priv, &config}) {
    block.push_back(static_cast<uint8_t>(part->size() >> 8));
    block.push_back(static_cast<uint8_t>(part->size()));
    block.insert(block.end(), part->begin(), part->end());
  }
  auto keys = component::ech::UnmarshalECHKeys(block);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);

  auto parsed = echparser::ParseECHConfig(keys->front().Config);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_FALSE(parsed->Skip);
  const auto& cfg = parsed->Config;
  ASSERT_EQ(cfg.SymmetricCipherSuite.size(), 2u);
  const Bytes info = echInfo(cfg.Raw);
  const auto server_key = testing::Fixed<32>(keys->front().PrivateKey);

  const Bytes outer_aad = {0x03, 0x03, 0xaa, 0x00, 0x00, 0x00};
  const Bytes inner = {0x03, 0x03, 'i', 'n', 'n', 'e', 'r'};
  const Bytes inner_retry = {0x03, 0x03, 'r', 'e', 't', 'r', 'y'};
  for (const auto& cs : cfg.SymmetricCipherSuite) {
    auto suite = SuiteFor(cs.KDFID, cs.AEADID);
    ASSERT_TRUE(suite) << cs.KDFID << "/" << cs.AEADID;
    auto client = SetupBaseS(*suite, cfg.PublicKey, info);
    ASSERT_TRUE(client) << client.error().message();
    auto first = client->context.Seal(outer_aad, inner);
    auto second = client->context.Seal(outer_aad, inner_retry);
    ASSERT_TRUE(first && second);

    auto server = SetupBaseR(*suite, client->enc, server_key, info);
    ASSERT_TRUE(server) << server.error().message();
    auto got = server->Open(outer_aad, *first);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, inner);
    got = server->Open(outer_aad, *second);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, inner_retry);

    // A server that took another configuration (another info) cannot open it.
    Bytes other = cfg.Raw;
    other[4] ^= 0x01;  // config id
    auto wrong = SetupBaseR(*suite, client->enc, server_key, echInfo(other));
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->Open(outer_aad, *first));
  }
}

}  // namespace
}  // namespace lunvo::common::crypto::hpke
