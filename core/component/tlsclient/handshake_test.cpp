// The handshake machine against hostile server bytes: every fault ends it with an error and the
// alert the protocol names, never a crash.
#include "component/tlsclient/handshake.h"

#include <gtest/gtest.h>

#include <functional>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/crypto/mlkem768.h"
#include "common/crypto/sha3.h"

namespace lunvo::component::tlsclient {
namespace {

struct ServerHelloParts {
  uint16_t legacy = 0x0303;
  Bytes random = Bytes(32, 0x42);
  std::optional<Bytes> session_id;  // absent: echo the client's
  uint16_t suite = 0x1301;
  uint8_t compression = 0;
  std::vector<std::pair<uint16_t, Bytes>> exts;
};

Bytes serverHelloRecord(const ServerHelloParts& p, const HelloState& client) {
  Writer w;
  w.u8(0x16);
  w.u16(0x0303);
  const size_t rl = w.Open(2);
  w.u8(2);
  const size_t hl = w.Open(3);
  w.u16(p.legacy);
  w.raw(p.random);
  const size_t sl = w.Open(1);
  w.raw(p.session_id ? *p.session_id : client.session_id);
  w.Close(sl);
  w.u16(p.suite);
  w.u8(p.compression);
  const size_t el = w.Open(2);
  for (const auto& [t, b] : p.exts) {
    w.u16(t);
    const size_t l = w.Open(2);
    w.raw(b);
    w.Close(l);
  }
  w.Close(el);
  w.Close(hl);
  w.Close(rl);
  return w.take();
}

Bytes x25519Public() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  Bytes pub(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &len);
  EVP_PKEY_free(k);
  return pub;
}

Bytes keyShare(uint16_t group, const Bytes& key) {
  Writer w;
  w.u16(group);
  const size_t l = w.Open(2);
  w.raw(key);
  w.Close(l);
  return w.take();
}

const Bytes kV13 = {0x03, 0x04};

struct HostileCase {
  std::string name;
  std::function<Bytes(const HelloState&)> server_bytes;
  int alert;  // the alert we must send; -1: none (the peer's own alert)
  std::string error;  // a part of the error text
};

class HostileServerTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServerTest, EndsWithAlertAndError) {
  const HostileCase& c = GetParam();
  auto hello = BuildHello(*TemplateFor({"Chrome", "120"}), "example.com", {});
  ASSERT_TRUE(hello);
  Config cfg;
  cfg.ServerName = "example.com";
  ClientHandshake hs(cfg, std::move(*hello));
  (void)hs.Start();
  Bytes out;
  const Bytes in = c.server_bytes(hs.hello());
  auto r = hs.Feed(in, out);
  ASSERT_FALSE(r) << "hostile input accepted";
  EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  if (c.alert < 0) {
    EXPECT_TRUE(out.empty());
  } else {
    ASSERT_GE(out.size(), 7u);
    // The last record is our fatal alert (plaintext before any key is set).
    const Bytes tail(out.end() - 7, out.end());
    EXPECT_EQ(tail, (Bytes{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, static_cast<uint8_t>(c.alert)}));
  }
  EXPECT_FALSE(hs.Done());
}

Bytes good13(const HelloState& h, std::vector<std::pair<uint16_t, Bytes>> extra = {}) {
  ServerHelloParts p;
  p.exts = {{kExtSupportedVersions, kV13}, {kExtKeyShare, keyShare(kGroupX25519, x25519Public())}};
  p.exts.insert(p.exts.end(), extra.begin(), extra.end());
  return serverHelloRecord(p, h);
}

const Bytes kHrrRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                          0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

Bytes hrr(const HelloState& h, uint16_t group) {
  ServerHelloParts p;
  p.random = kHrrRandom;
  p.exts = {{kExtSupportedVersions, kV13}, {kExtKeyShare, {static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group)}}};
  return serverHelloRecord(p, h);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileServerTest,
    ::testing::Values(
        HostileCase{"unknown_record_type", [](const HelloState&) { return Bytes{0x63, 3, 3, 0, 1, 0}; }, 10, "unknown type"},
        HostileCase{"oversized_record", [](const HelloState&) { return Bytes{0x16, 3, 3, 0x48, 0x01}; }, 22, "oversized"},
        HostileCase{"record_version_not_tls", [](const HelloState&) { return Bytes{0x16, 0x7f, 0, 0, 1, 0}; }, 70, "version"},
        HostileCase{"huge_handshake_length",
                    [](const HelloState&) { return Bytes{0x16, 3, 3, 0, 4, 2, 0xff, 0xff, 0xff}; }, 47, "too large"},
        HostileCase{"truncated_server_hello",
                    [](const HelloState&) { return Bytes{0x16, 3, 3, 0, 8, 2, 0, 0, 4, 3, 3, 0x42, 0x42}; }, 50, "malformed"},
        HostileCase{"extension_length_past_end",
                    [](const HelloState& h) {
                      Bytes b = good13(h);
                      b[b.size() - 1 - 32 - 4 - 1] = 0xff;  // key_share extension length
                      return b;
                    },
                    50, "malformed"},
        HostileCase{"suite_not_offered",
                    [](const HelloState& h) {
                      ServerHelloParts p;
                      p.suite = 0x0005;
                      p.exts = {{kExtSupportedVersions, kV13}};
                      return serverHelloRecord(p, h);
                    },
                    47, "cipher suite"},
        HostileCase{"extension_not_offered", [](const HelloState& h) { return good13(h, {{0x1234, {}}}); }, 110, "did not offer"},
        HostileCase{"duplicate_extension",
                    [](const HelloState& h) { return good13(h, {{kExtSupportedVersions, kV13}}); }, 47, "duplicate"},
        HostileCase{"key_share_group_not_offered",
                    [](const HelloState& h) {
                      ServerHelloParts p;
                      p.exts = {{kExtSupportedVersions, kV13}, {kExtKeyShare, keyShare(kGroupP521, Bytes(133, 4))}};
                      return serverHelloRecord(p, h);
                    },
                    47, "unsupported group"},
        HostileCase{"x25519_share_wrong_length",
                    [](const HelloState& h) {
                      ServerHelloParts p;
                      p.exts = {{kExtSupportedVersions, kV13}, {kExtKeyShare, keyShare(kGroupX25519, Bytes(31, 9))}};
                      return serverHelloRecord(p, h);
                    },
                    47, "key share"},
        HostileCase{"x25519_all_zero_point",
                    [](const HelloState& h) {
                      ServerHelloParts p;
                      p.exts = {{kExtSupportedVersions, kV13}, {kExtKeyShare, keyShare(kGroupX25519, Bytes(32, 0))}};
                      return serverHelloRecord(p, h);
                    },
                    47, "key share"},
        HostileCase{"session_id_not_echoed",
                    [](const HelloState& h) {
                      ServerHelloParts p;
                      p.session_id = Bytes(32, 1);
                      p.exts = {{kExtSupportedVersions, kV13}, {kExtKeyShare, keyShare(kGroupX25519, x25519Public())}};
                      return serverHelloRecord(p, h);
                    },
                    47, "session id"},
        HostileCase{"tls11_server",
                    [](const HelloState& h) {
                      ServerHelloParts p;
                      p.legacy = 0x0302;
                      p.suite = 0xc013;
                      return serverHelloRecord(p, h);
                    },
                    70, "unsupported protocol version"},
        HostileCase{"tls12_downgrade_marker",
                    [](const HelloState& h) {
                      ServerHelloParts p;
                      p.suite = 0xc02f;
                      std::copy_n("DOWNGRD\x01", 8, p.random.begin() + 24);
                      return serverHelloRecord(p, h);
                    },
                    47, "downgrade"},
        HostileCase{"tls12_cbc_suite_we_offered_but_do_not_speak",
                    [](const HelloState& h) {
                      ServerHelloParts p;
                      p.suite = 0xc013;
                      return serverHelloRecord(p, h);
                    },
                    40, "unsupported cipher suite"},
        HostileCase{"compression_not_null",
                    [](const HelloState& h) {
                      ServerHelloParts p;
                      p.compression = 1;
                      p.exts = {{kExtSupportedVersions, kV13}, {kExtKeyShare, keyShare(kGroupX25519, x25519Public())}};
                      return serverHelloRecord(p, h);
                    },
                    47, "compression"},
        HostileCase{"server_alert", [](const HelloState&) { return Bytes{0x15, 3, 3, 0, 2, 2, 40}; }, -1,
                    "remote error: tls: handshake failure"},
        HostileCase{"application_data_first", [](const HelloState&) { return Bytes{0x17, 3, 3, 0, 1, 0}; }, 10, "unexpected"},
        HostileCase{"hello_retry_twice",
                    [](const HelloState& h) {
                      Bytes b = hrr(h, kGroupP256);
                      const Bytes second = hrr(h, kGroupP384);
                      b.insert(b.end(), second.begin(), second.end());
                      return b;
                    },
                    10, "second HelloRetryRequest"},
        HostileCase{"hello_retry_for_a_shared_group", [](const HelloState& h) { return hrr(h, kGroupX25519); }, 47,
                    "unsupported group"},
        HostileCase{"hello_retry_for_an_unoffered_group", [](const HelloState& h) { return hrr(h, kGroupP521); }, 47,
                    "unsupported group"},
        HostileCase{"garbage_after_keys",
                    [](const HelloState& h) {
                      Bytes b = good13(h);
                      const Bytes junk = {0x17, 3, 3, 0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
                      b.insert(b.end(), junk.begin(), junk.end());
                      return b;
                    },
                    20, "bad record MAC"}),
    [](const auto& info) { return info.param.name; });

TEST(HandshakeTest, ByteByByteFeedingGivesTheSameOutcome) {
  // Records and handshake messages split at every byte boundary are reassembled.
  auto hello = BuildHello(*TemplateFor({"Chrome", "120"}), "example.com", {});
  ASSERT_TRUE(hello);
  Config cfg;
  ClientHandshake hs(cfg, std::move(*hello));
  (void)hs.Start();
  const Bytes sh = good13(hs.hello());
  Bytes out;
  for (uint8_t b : sh) ASSERT_TRUE(hs.Feed(std::span(&b, 1), out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(hs.Version(), 0x0304);
  EXPECT_EQ(hs.KeyShareGroup(), kGroupX25519);
  EXPECT_TRUE(hs.records().ReadProtected());
}

// A server's side of the hybrid groups, written from the groups' published layouts: its key
// share and the shared secret it derives (optionally in the wrong order, to show the client
// notices).
struct HybridServer {
  Bytes share;
  Bytes secret;
};

HybridServer respondHybrid(uint16_t group, std::span<const uint8_t> client_share, bool swap_secret) {
  namespace ck = common::crypto;
  HybridServer out;
  Bytes kem_secret, x_secret, ct;
  std::span<const uint8_t> ek, x_client;
  if (group == kGroupX25519MLKEM768) {
    ek = client_share.first(1184);
    x_client = client_share.subspan(1184);
    auto e = ck::mlkem768::Encapsulate(ek);
    EXPECT_TRUE(e);
    ct.assign(e->ciphertext.begin(), e->ciphertext.end());
    kem_secret.assign(e->shared_secret.begin(), e->shared_secret.end());
  } else {
    // Kyber768 round 3: m = SHA3-256(coins); Kbar from the shared encryption; the secret is
    // SHAKE256(Kbar || SHA3-256(ct)).
    x_client = client_share.first(32);
    ek = client_share.subspan(32);
    ck::mlkem768::Seed coins, m;
    RAND_bytes(coins.data(), coins.size());
    ck::Sha3_256({coins}, m);
    auto e = ck::mlkem768::EncapsulateWithSeed(ek, m);
    EXPECT_TRUE(e);
    ct.assign(e->ciphertext.begin(), e->ciphertext.end());
    std::array<uint8_t, 32> h, ss;
    ck::Sha3_256({ct}, h);
    ck::Shake256({e->shared_secret, h}, ss);
    kem_secret.assign(ss.begin(), ss.end());
  }
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  Bytes xpub(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, xpub.data(), &len);
  auto xs = X25519Derive(k, x_client);
  EVP_PKEY_free(k);
  EXPECT_TRUE(xs);
  x_secret = *xs;
  const bool kem_first = (group == kGroupX25519MLKEM768) != swap_secret;
  out.share = group == kGroupX25519MLKEM768 ? ct : xpub;
  const Bytes& tail = group == kGroupX25519MLKEM768 ? xpub : ct;
  out.share.insert(out.share.end(), tail.begin(), tail.end());
  out.secret = kem_first ? kem_secret : x_secret;
  const Bytes& second = kem_first ? x_secret : kem_secret;
  out.secret.insert(out.secret.end(), second.begin(), second.end());
  return out;
}

struct HybridCase {
  std::string name;
  ClientHelloID id;
  uint16_t group;
  bool swap_secret;  // the server joins the two secrets in the other group's order
};

class HybridGroupTest : public ::testing::TestWithParam<HybridCase> {};

// The server picks the hybrid group and protects its EncryptedExtensions with the keys of
// the secret it derived: the client reads them only when it derived the same secret.
TEST_P(HybridGroupTest, ClientDerivesTheServersSecret) {
  const HybridCase& c = GetParam();
  auto tmpl = TemplateFor(c.id);
  ASSERT_TRUE(tmpl);
  auto hello = BuildHello(*tmpl, "example.com", {});
  ASSERT_TRUE(hello);
  KeyShare* mine = hello->FindKey(c.group);
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(mine->Public().size(), 1216u);
  Config cfg;
  cfg.ServerName = "example.com";
  ClientHandshake hs(cfg, std::move(*hello));
  const Bytes first = hs.Start();
  ASSERT_GT(first.size(), 5u);
  ASSERT_EQ(first[0], 0x16);
  const size_t rec_len = static_cast<size_t>(first[3]) << 8 | first[4];
  ASSERT_EQ(first.size(), 5 + rec_len) << "the hello fits one record";
  const Bytes ch(first.begin() + 5, first.end());

  const HybridServer server = respondHybrid(c.group, hs.hello().FindKey(c.group)->Public(), c.swap_secret);
  ASSERT_EQ(server.share.size(), 1120u);
  ServerHelloParts p;
  p.exts = {{kExtSupportedVersions, kV13}, {kExtKeyShare, keyShare(c.group, server.share)}};
  const Bytes sh_rec = serverHelloRecord(p, hs.hello());
  const Bytes sh(sh_rec.begin() + 5, sh_rec.end());

  const EVP_MD* md = EVP_sha256();
  const Bytes zeros(32, 0);
  const Bytes early = HkdfExtract(md, {}, zeros);
  const Bytes derived = HkdfExpandLabel(md, early, "derived", Digest(md, {}), 32);
  const Bytes hs_secret = HkdfExtract(md, derived, server.secret);
  Bytes transcript = ch;
  transcript.insert(transcript.end(), sh.begin(), sh.end());
  const Bytes s_hs = HkdfExpandLabel(md, hs_secret, "s hs traffic", Digest(md, transcript), 32);
  RecordLayer server_rec;
  server_rec.SetWriteTLS13(*FindSuite(0x1301), HkdfExpandLabel(md, s_hs, "key", {}, 16),
                           HkdfExpandLabel(md, s_hs, "iv", {}, 12));
  Bytes in = sh_rec;
  const Bytes ee = {0x08, 0x00, 0x00, 0x02, 0x00, 0x00};
  server_rec.Seal(kRecordHandshake, ee, in);

  Bytes out;
  auto r = hs.Feed(in, out);
  EXPECT_EQ(hs.KeyShareGroup(), c.group);
  if (c.swap_secret) {
    ASSERT_FALSE(r);
    EXPECT_EQ(AlertOf(r.error()), kAlertBadRecordMac) << r.error().message();
  } else {
    EXPECT_TRUE(r) << r.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, HybridGroupTest,
    ::testing::Values(HybridCase{"MlKem", {"Chrome", "133"}, kGroupX25519MLKEM768, false},
                      HybridCase{"MlKemSecretOrderMatters", {"Chrome", "133"}, kGroupX25519MLKEM768, true},
                      HybridCase{"KyberDraft", {"Chrome", "115_PQ"}, kGroupX25519Kyber768Draft00, false},
                      HybridCase{"KyberDraftSecretOrderMatters", {"Chrome", "115_PQ"}, kGroupX25519Kyber768Draft00, true}),
    [](const auto& info) { return info.param.name; });

// A ciphertext of the wrong length is refused before any maths, with illegal_parameter.
TEST(HandshakeTest, HybridShareOfWrongLengthIsRefused) {
  auto hello = BuildHello(*TemplateFor({"Chrome", "133"}), "example.com", {});
  ASSERT_TRUE(hello);
  Config cfg;
  ClientHandshake hs(cfg, std::move(*hello));
  (void)hs.Start();
  ServerHelloParts p;
  p.exts = {{kExtSupportedVersions, kV13}, {kExtKeyShare, keyShare(kGroupX25519MLKEM768, Bytes(1119, 7))}};
  Bytes out;
  auto r = hs.Feed(serverHelloRecord(p, hs.hello()), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(AlertOf(r.error()), kAlertIllegalParameter) << r.error().message();
}

}  // namespace
}  // namespace lunvo::component::tlsclient
