/*
 * Checks the key-method 2 code against two yardsticks: OpenSSL's own TLS1-PRF for the
 * pseudo-random function and the key derivation, and hand-laid bytes for the records and strings.
 * Inputs mostly come from Seq, whose counting bytes make a swapped or shifted field show up as a
 * mismatch. ServerMessage builds the fixed part of a server record, and the parsing tests attach
 * good, short or damaged strings to it.
 */
#include "transport/openvpn/keymethod.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <gtest/gtest.h>

namespace lunvo::transport::openvpn {
namespace {

// The TLS 1.0 PRF as OpenSSL's own KDF computes it (MD5-SHA1), independent of our code.
Bytes ReferencePRF(const Bytes& secret, std::string_view label, const Bytes& seedParts, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The KDF has no parameter for the label, so the label goes in front of the seed.
  Bytes seed(label.begin(), label.end());
  seed.insert(seed.end(), seedParts.begin(), seedParts.end());
  // These entries only point at secret and seed, which must stay alive and unmoved until the
  // derive call; size 0 makes OpenSSL measure the digest name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("MD5-SHA1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()), OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// Counts up from start, modulo 256: Seq(32, 50) ends in 81.
Bytes Seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

TEST(OpenVPNKeys, PRFMatchesReference) {
  // The halves of an odd secret share its middle byte: 47 bytes give two halves of 24, and a
  // single byte serves as both. The output lengths end inside or on the edge of a hash block: 48
  // is three MD5 blocks of 16 but 2.4 SHA-1 blocks of 20, while 100 is five SHA-1 blocks but 6.25
  // MD5 blocks.
  for (size_t secretLen : {48u, 47u, 1u, 64u}) {
    for (size_t outLen : {1u, 48u, 256u, 100u}) {
      const Bytes secret = Seq(secretLen, 3), a = Seq(32, 100), b = Seq(8, 200);
      Bytes both = a;
      both.insert(both.end(), b.begin(), b.end());
      EXPECT_EQ(OpenVPNPRF(secret, "OpenVPN key expansion", {a, b}, outLen),
                ReferencePRF(secret, "OpenVPN key expansion", both, outLen))
          << secretLen << " " << outLen;
    }
  }
}

TEST(OpenVPNKeys, DerivationSplitsTheKeyBlock) {
  KeySource2 s;
  std::copy_n(Seq(48, 1).begin(), 48, s.client.preMaster.begin());
  std::copy_n(Seq(32, 60).begin(), 32, s.client.random1.begin());
  std::copy_n(Seq(32, 90).begin(), 32, s.client.random2.begin());
  std::copy_n(Seq(32, 130).begin(), 32, s.server.random1.begin());
  std::copy_n(Seq(32, 170).begin(), 32, s.server.random2.begin());
  const SessionID local{1, 2, 3, 4, 5, 6, 7, 8}, remote{9, 10, 11, 12, 13, 14, 15, 16};
  // First step: the pre-master secret and both random1 values, the client's in front, give the
  // 48-byte master secret.
  Bytes masterSeed(s.client.random1.begin(), s.client.random1.end());
  masterSeed.insert(masterSeed.end(), s.server.random1.begin(), s.server.random1.end());
  const Bytes master = ReferencePRF(Bytes(s.client.preMaster.begin(), s.client.preMaster.end()),
                                    "OpenVPN master secret", masterSeed, 48);
  // Second step: the random2 values in the same order, then the local and remote session ids,
  // expand the master secret to 256 bytes.
  Bytes expSeed(s.client.random2.begin(), s.client.random2.end());
  expSeed.insert(expSeed.end(), s.server.random2.begin(), s.server.random2.end());
  expSeed.insert(expSeed.end(), local.begin(), local.end());
  expSeed.insert(expSeed.end(), remote.begin(), remote.end());
  const Bytes block = ReferencePRF(master, "OpenVPN key expansion", expSeed, 256);
  // The block is four slots of 64 bytes. A cipher key is the front of its slot, so length 16 takes
  // bytes 0 to 15 and 128 to 143, while the HMAC keys fill their slots at either length.
  for (size_t keyLen : {16u, 32u}) {
    auto k = DeriveClientKeyMaterial(keyLen, s, local, remote);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->sendCipherKey, Bytes(block.begin(), block.begin() + long(keyLen)));
    EXPECT_EQ(k->sendHMACKey, Bytes(block.begin() + 64, block.begin() + 128));
    EXPECT_EQ(k->recvCipherKey, Bytes(block.begin() + 128, block.begin() + 128 + long(keyLen)));
    EXPECT_EQ(k->recvHMACKey, Bytes(block.begin() + 192, block.end()));
  }
  EXPECT_EQ(DeriveClientKeyMaterial(24, s, local, remote).error().message(), "unsupported data cipher key length 24");
  // Swapping the session ids changes the keys.
  EXPECT_NE(DeriveClientKeyMaterial(32, s, remote, local)->sendCipherKey,
            DeriveClientKeyMaterial(32, s, local, remote)->sendCipherKey);
}

TEST(OpenVPNKeyMethod2, ClientMessageLayout) {
  auto r = NewClientKeyMethod2Record("OPT", "PI", "", "");
  ASSERT_TRUE(r);
  const Bytes m = r->MarshalClient();
  // 117 is four zero bytes, the method byte, 48 of pre-master secret and two randoms of 32. A
  // non-empty string adds a 2-byte length, its text and a zero byte that the length counts; an
  // empty one is just the length 0.
  ASSERT_EQ(m.size(), 117u + (2 + 4) + 2 + 2 + (2 + 3));
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 5), (Bytes{0, 0, 0, 0, 2}));
  EXPECT_TRUE(std::equal(r->sources.client.preMaster.begin(), r->sources.client.preMaster.end(), m.begin() + 5));
  EXPECT_TRUE(std::equal(r->sources.client.random2.begin(), r->sources.client.random2.end(), m.begin() + 85));
  EXPECT_EQ(Bytes(m.begin() + 117, m.end()), (Bytes{0, 4, 'O', 'P', 'T', 0, 0, 0, 0, 0, 0, 3, 'P', 'I', 0}));
  r->password = "abc";
  const Bytes p = r->MarshalClient();
  // The options end at 123 and the empty username takes two bytes, so the password starts at 125.
  EXPECT_EQ(Bytes(p.begin() + 125, p.begin() + 131), (Bytes{0, 4, 'a', 'b', 'c', 0}));
  auto other = NewClientKeyMethod2Record("", "", "", "");
  EXPECT_NE(other->sources.client.preMaster, r->sources.client.preMaster);
}

// The fixed part is 5 + 32 + 32 = 69 bytes, as a server record carries no pre-master secret.
Bytes ServerMessage(uint8_t method, const Bytes& strings) {
  Bytes b = {0, 0, 0, 0, method};
  const Bytes r1 = Seq(32, 1), r2 = Seq(32, 50);
  b.insert(b.end(), r1.begin(), r1.end());
  b.insert(b.end(), r2.begin(), r2.end());
  b.insert(b.end(), strings.begin(), strings.end());
  return b;
}

TEST(OpenVPNKeyMethod2, ParseServer) {
  Bytes strings;
  AppendOpenVPNString(strings, "V4,dev-type tun");
  AppendOpenVPNString(strings, "");
  AppendOpenVPNString(strings, "");
  AppendOpenVPNString(strings, "IV_VER=x");
  // Method byte 0x12 must pass as method 2, so its bit 0x10 does not count.
  auto r = ParseServerKeyMethod2Record(ServerMessage(0x12, strings));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->options, "V4,dev-type tun");
  EXPECT_EQ(r->peerInfo, "IV_VER=x");
  EXPECT_EQ(r->sources.server.random1[0], 1);
  EXPECT_EQ(r->sources.server.random2[31], 81);
  // Missing trailing strings are left empty.
  Bytes onlyOptions;
  AppendOpenVPNString(onlyOptions, "o");
  auto o = ParseServerKeyMethod2Record(ServerMessage(2, onlyOptions));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->options, "o");
  EXPECT_EQ(o->peerInfo, "");
  // A length of 5 whose fifth byte is not zero keeps all five bytes.
  auto five = ParseServerKeyMethod2Record(ServerMessage(2, {0, 5, 'a', 'b', 'c', 'd', 'e'}));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->options, "abcde");

  // One byte short of the fixed part; the length is judged before the method, which is 0 here.
  EXPECT_EQ(ParseServerKeyMethod2Record(Bytes(68)).error().message(), "key method 2 packet too short");
  auto badPrefix = ServerMessage(2, {0, 0});
  badPrefix[2] = 1;
  EXPECT_EQ(ParseServerKeyMethod2Record(badPrefix).error().message(), "invalid key method 2 prefix");
  EXPECT_EQ(ParseServerKeyMethod2Record(ServerMessage(1, {0, 0})).error().message(), "unsupported key method 1");
  // Unlike the strings after them, the options may not be missing.
  const auto cut = ParseServerKeyMethod2Record(ServerMessage(2, {}));
  EXPECT_EQ(cut.error().message(), "read options: openvpn string truncated");
  EXPECT_TRUE(cut.error().Is(ErrStringTruncated()));
  EXPECT_TRUE(ParseServerKeyMethod2Record(ServerMessage(2, {0, 9, 'a'})).error().Is(ErrStringTruncated()));
}

TEST(OpenVPNKeyMethod2, StringCodec) {
  Bytes b;
  // The length field holds at most 65535 and counts the closing zero, so 70000 characters are cut
  // to 65534.
  AppendOpenVPNString(b, std::string(70000, 'x'));
  EXPECT_EQ(b.size(), 2u + 65535u);
  EXPECT_EQ(b[0], 0xff);
  EXPECT_EQ(b[1], 0xff);
  auto s = ReadOpenVPNString(b, 0);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.text.size(), 65534u);
  EXPECT_EQ(s.next, b.size());
  // One byte cannot hold the 2-byte length, and the offset stays where it was.
  auto t = ReadOpenVPNString(Bytes{0}, 0);
  EXPECT_TRUE(t.err.Is(ErrStringTruncated()));
  EXPECT_EQ(t.next, 0u);
}

TEST(OpenVPNKeyMethod2, OptionsAndPeerInfo) {
  EXPECT_EQ(InstallScriptOptionsString("tcp", "AES-256-GCM", "SHA256"),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto TCPv4_CLIENT,cipher AES-256-GCM,auth SHA256,"
            "keysize 256,key-method 2,tls-client");
  EXPECT_EQ(InstallScriptOptionsString("udp", "AES-128-GCM", "SHA256"),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-128-GCM,auth SHA256,"
            "keysize 128,key-method 2,tls-client");
  EXPECT_EQ(InstallScriptPeerInfo("CHACHA20-POLY1305"),
            "IV_VER=orvane-openvpn\nIV_PROTO=6\nIV_CIPHERS=CHACHA20-POLY1305\n");
}

}  // namespace
}  // namespace lunvo::transport::openvpn
