/*
 * Tests DataChannel as a client and server pair whose key material mirrors each other, and
 * ReplayWindow on its own. The parameterised test runs each cipher and header form through layout,
 * an independent OpenSSL decryption, tampering, replay and the reply direction. Further tests
 * cover refused input, the end of the packet id space and packets arriving out of order. Packet
 * ids start at 1 in each new channel, and several expected values rest on that.
 */
#include "transport/openvpn/data.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace lunvo::transport::openvpn {
namespace {

// The four keys start at different values (1, 101, 11 and 151), so swapping directions or taking a
// cipher key for an HMAC key breaks decryption. Mirrored swaps send and receive, which lets one
// side open what the other seals.
KeyMaterial Keys(size_t keyLen, bool mirrored = false) {
  KeyMaterial k;
  for (size_t i = 0; i < keyLen; ++i) {
    k.sendCipherKey.push_back(uint8_t(i + 1));
    k.recvCipherKey.push_back(uint8_t(i + 101));
  }
  for (size_t i = 0; i < 64; ++i) {
    k.sendHMACKey.push_back(uint8_t(i + 11));
    k.recvHMACKey.push_back(uint8_t(i + 151));
  }
  if (mirrored) {  // the server's view
    std::swap(k.sendCipherKey, k.recvCipherKey);
    std::swap(k.sendHMACKey, k.recvHMACKey);
  }
  return k;
}

// Opens a packet the way the protocol defines it, with OpenSSL directly: nonce = packet id and
// the first 8 bytes of the sender's HMAC key, additional data = header and packet id.
Bytes ReferenceOpen(const EVP_CIPHER* c, const KeyMaterial& k, const Bytes& pkt, size_t hl) {
  uint8_t nonce[12];
  std::memcpy(nonce, pkt.data() + hl, 4);
  std::memcpy(nonce + 4, k.sendHMACKey.data(), 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(pkt.size() - hl - 20);
  int n = 0;
  EVP_DecryptInit_ex(ctx, c, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, k.sendCipherKey.data(), nonce);
  EVP_DecryptUpdate(ctx, nullptr, &n, pkt.data(), int(hl + 4));
  EVP_DecryptUpdate(ctx, out.data(), &n, pkt.data() + hl + 20, int(out.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(pkt.data() + hl + 4));
  const bool ok = EVP_DecryptFinal_ex(ctx, out.data(), &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : Bytes{};
}

struct CipherCase {
  std::string name;
  std::string cipher;
  size_t keyLen;
  const EVP_CIPHER* (*evp)();
  uint32_t peerID;
  // Its length also tells the test the header size: 8 bytes mean a 4-byte header, 5 bytes a 1-byte
  // one.
  Bytes prefix;  // header and packet id of the first packet
};

class DataChannelTest : public ::testing::TestWithParam<CipherCase> {};

TEST_P(DataChannelTest, LayoutRoundTripAndTampering) {
  const auto& c = GetParam();
  const auto ck = Keys(c.keyLen), sk = Keys(c.keyLen, true);
  auto client = DataChannel::New(&ck, c.cipher, c.peerID);
  auto server = DataChannel::New(&sk, c.cipher, c.peerID);
  ASSERT_TRUE(client && server);
  Bytes ip(100);
  for (size_t i = 0; i < ip.size(); ++i) ip[i] = uint8_t(i * 3);
  auto pkt = (*client)->Encrypt(ip);
  ASSERT_TRUE(pkt);
  const size_t hl = c.prefix.size() - 4;
  // The 20 extra bytes are 4 of packet id and 16 of tag; these ciphers add no padding.
  EXPECT_EQ(pkt->size(), ip.size() + hl + 20);
  EXPECT_EQ(Bytes(pkt->begin(), pkt->begin() + long(c.prefix.size())), c.prefix);
  EXPECT_EQ(ReferenceOpen(c.evp(), ck, *pkt, hl), ip);
  for (size_t i = 0; i < pkt->size(); ++i) {
    // Two bits for each byte: in the first byte 0x01 changes the key id and leaves the opcode,
    // while 0x80 changes the opcode, so 0x48 becomes 0xc8 and is refused before any decryption.
    for (uint8_t bit : {0x01, 0x80}) {
      auto t = *pkt;
      t[i] ^= bit;
      auto r = (*server)->Decrypt(t);
      ASSERT_FALSE(r) << i;
      if (i > 0) {  // the first byte may turn into another opcode
        // Holds for altered packet ids too: the server has accepted nothing yet, so its window
        // lets any id through and the refusal comes from the tag.
        EXPECT_EQ(r.error().message(), "cipher: message authentication failed") << i;
      }
    }
  }
  // Tampered copies moved nothing: the genuine packet still passes, once.
  auto back = (*server)->Decrypt(*pkt);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ip);
  // The first packet has id 1, and its second delivery is stopped by the window although its tag
  // is still valid.
  EXPECT_EQ((*server)->Decrypt(*pkt).error().message(), "openvpn replayed data packet id 1");
  // The other direction.
  auto reply = (*server)->Encrypt(ip);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*(*client)->Decrypt(*reply), ip);
}

// The prefixes spell out the header: 0x48 is opcode 9 with key id 0, followed by a 3-byte peer id,
// and 0x30 is opcode 6, used when the peer id is kNoPeerID. The last four bytes are packet id 1.
// Peer id 0x123456 has three different bytes, so a wrong byte order would show.
INSTANTIATE_TEST_SUITE_P(
    OpenVPN, DataChannelTest,
    ::testing::Values(CipherCase{"AES128V2", "AES-128-GCM", 16, EVP_aes_128_gcm, 5, {0x48, 0, 0, 5, 0, 0, 0, 1}},
                      CipherCase{"AES256V2", "AES-256-GCM", 32, EVP_aes_256_gcm, 1, {0x48, 0, 0, 1, 0, 0, 0, 1}},
                      CipherCase{"AES256V1", "AES-256-GCM", 32, EVP_aes_256_gcm, kNoPeerID, {0x30, 0, 0, 0, 1}},
                      CipherCase{"ChaChaV2", "CHACHA20-POLY1305", 32, EVP_chacha20_poly1305, 0x123456,
                                 {0x48, 0x12, 0x34, 0x56, 0, 0, 0, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(OpenVPNDataChannel, Errors) {
  EXPECT_EQ(DataChannel::New(nullptr, "AES-256-GCM", 1).error().message(), "nil openvpn key material");
  auto shortIV = Keys(32);
  // One byte below the 8 needed for the implicit IV, and only on the receive side, so both
  // directions have to be checked.
  shortIV.recvHMACKey.resize(7);
  EXPECT_EQ(DataChannel::New(&shortIV, "AES-256-GCM", 1).error().message(), "openvpn implicit IV keys are too short");
  const auto k16 = Keys(16);
  // A 16-byte key is right for AES-128-GCM but not for AES-256-GCM, so the name and the length are
  // judged together.
  EXPECT_FALSE(DataChannel::New(&k16, "AES-256-GCM", 1));
  auto d = DataChannel::New(&k16, "AES-128-GCM", 1);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->Decrypt({}).error().message(), "empty openvpn data packet");
  EXPECT_EQ((*d)->Decrypt(Bytes(30, 0x28)).error().message(), "not an openvpn data packet: P_ACK_V1");
  // 24 bytes are header, packet id and tag with no ciphertext, one short of the DataV2 minimum.
  // The 21 bytes below are the same limit for the 1-byte header.
  Bytes shortV2(24, 0);
  shortV2[0] = 0x48;
  EXPECT_EQ((*d)->Decrypt(shortV2).error().message(), "openvpn data packet too short");
  Bytes shortV1(21, 0);
  shortV1[0] = 0x30;
  EXPECT_EQ((*d)->Decrypt(shortV1).error().message(), "openvpn data packet too short");
}

TEST(OpenVPNDataChannel, CounterStopsBeforeItWraps) {
  const auto ck = Keys(32), sk = Keys(32, true);
  auto client = DataChannel::New(&ck, "AES-256-GCM", 1);
  auto server = DataChannel::New(&sk, "AES-256-GCM", 1);
  ASSERT_TRUE(client && server);
  (*client)->SetLastSentPacketIDForTesting(UINT32_MAX - 1);
  auto last = (*client)->Encrypt(Bytes{1, 2, 3});
  ASSERT_TRUE(last);
  EXPECT_EQ(Bytes(last->begin() + 4, last->begin() + 8), (Bytes{0xff, 0xff, 0xff, 0xff}));
  EXPECT_TRUE((*server)->Decrypt(*last));
  // Tried twice, as a refusal must leave the counter at its end; if it moved on, the second call
  // would wrap and reuse ids.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ((*client)->Encrypt(Bytes{1}).error().message(), "openvpn data packet id space exhausted");
}

TEST(OpenVPNDataChannel, ReorderedPacketsWithinTheWindowArrive) {
  const auto ck = Keys(16), sk = Keys(16, true);
  auto client = DataChannel::New(&ck, "AES-128-GCM", 1);
  auto server = DataChannel::New(&sk, "AES-128-GCM", 1);
  std::vector<Bytes> pkts;
  for (int i = 0; i < 10; ++i) pkts.push_back(*(*client)->Encrypt(Bytes{uint8_t(i)}));
  // Packet i carries id i + 1. Index 3 sets the highest id to 4, index 0 then arrives 3 behind,
  // and index 9 moves the window up to 10. The rest fall within 64 of that, so each passes once,
  // and the repeat of index 4 at the end is refused.
  for (int i : {3, 0, 9, 1, 2, 8, 4, 5, 7, 6}) {
    auto r = (*server)->Decrypt(pkts[size_t(i)]);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(*r, Bytes{uint8_t(i)});
  }
  EXPECT_FALSE((*server)->Decrypt(pkts[4]));
}

struct ReplayStep {
  uint32_t id;
  bool accepted;
};

// Each inner list runs on a fresh window, with its steps in order. In the fourth, the jump from 10
// to 200 puts the edge at 137, 63 behind, so 136 and the old 10 are refused. The last one checks
// the distance arithmetic at the top of the id range.
TEST(OpenVPNReplayWindow, Table) {
  const std::vector<std::vector<ReplayStep>> cases = {
      {{0, true}, {0, false}, {1, true}},                               // the first id is taken, even 0
      {{7, true}, {7, false}, {5, true}, {5, false}, {8, true}},        // later and earlier ids
      {{100, true}, {37, true}, {36, false}, {99, true}, {99, false}},  // 63 behind passes, 64 not
      {{10, true}, {200, true}, {150, true}, {136, false}, {137, true}, {10, false}},  // a jump slides it
      {{UINT32_MAX, true}, {UINT32_MAX - 63, true}, {UINT32_MAX - 64, false}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    ReplayWindow w;
    for (size_t s = 0; s < cases[c].size(); ++s) {
      // Check goes first and must agree with Accept. Had it recorded the id, the Accept that
      // follows would refuse it.
      EXPECT_EQ(w.Check(cases[c][s].id), cases[c][s].accepted) << "case " << c << " step " << s;
      EXPECT_EQ(w.Accept(cases[c][s].id), cases[c][s].accepted) << "case " << c << " step " << s;
    }
  }
}

}  // namespace
}  // namespace lunvo::transport::openvpn
