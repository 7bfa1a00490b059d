/*
 * Checks the control channel from two sides: TLSCrypt against an HMAC and AES-CTR computation done
 * here directly with OpenSSL, and the body codec against hand-written bytes. Make builds client
 * and server ends from the one TestKey, so that what one end wraps the other can unwrap. The
 * table-driven cases call DecodeControlPlain and EncodePlain with no protection around them, and
 * the round trip joins both layers. Error texts are compared word for word, so a reworded message
 * fails here too.
 */
#include "transport/openvpn/control.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

namespace lunvo::transport::openvpn {
namespace {

// Since 7 is odd, i * 7 + 3 modulo 256 gives 256 different bytes (3, 10, 17, ...), so no two
// subkeys cut from the key are equal and a mixed-up half or offset shows.
Bytes TestKey() {
  Bytes k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 3);
  return k;
}

// tls-crypt computed independently: HMAC-SHA256 of half 1's bytes 64..95 over header, packet
// id, time and body; AES-256-CTR with half 1's bytes 0..31 and the tag's first 16 bytes.
Bytes ReferenceWrap(const Bytes& key, const Bytes& header17, const Bytes& body) {
  // The tag covers the plaintext body, so it is computed before encryption. header17 is the 9-byte
  // header followed by 4 bytes of packet id and 4 of time.
  Bytes msg = header17;
  msg.insert(msg.end(), body.begin(), body.end());
  uint8_t tag[32];
  unsigned tl = 0;
  HMAC(EVP_sha256(), key.data() + 128 + 64, 32, msg.data(), msg.size(), tag, &tl);
  Bytes ct(body.size());
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The cipher takes a 16-byte IV, so it reads just the first half of the 32-byte tag. That ties
  // the keystream to the content.
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data() + 128, tag);
  EVP_EncryptUpdate(c, ct.data(), &n, body.data(), int(body.size()));
  EVP_CIPHER_CTX_free(c);
  Bytes out = header17;
  out.insert(out.end(), tag, tag + 32);
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
// used in a function that returns one.
TLSCrypt Make(bool client) {
  auto tc = TLSCrypt::New(TestKey(), client);
  EXPECT_TRUE(tc);
  return *tc;
}

TEST(OpenVPNTLSCrypt, MatchesIndependentComputation) {
  const auto client = Make(true);
  ControlPacket p;
  p.op = Opcode::ControlHardResetClientV2;
  p.localSession = {1, 2, 3, 4, 5, 6, 7, 8};
  p.messageID = 0;
  auto wire = p.Encode(&client, 0x01020304, 0x0a0b0c0d);
  ASSERT_TRUE(wire);
  // 0x38 is opcode 7 shifted left by 3 with key id 0 in the low bits. Packet id and time follow
  // the session id in big-endian order. The whole wire packet is 17 + 32 + 5 = 54 bytes.
  const Bytes header = {0x38, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d};
  const Bytes body = {0, 0, 0, 0, 0};  // no acks, message id 0, no payload
  EXPECT_EQ(*wire, ReferenceWrap(TestKey(), header, body));
}

// Both clients encrypt with the second half of the key and verify with the first, so a client's
// packet fails at another client and passes at the server.
TEST(OpenVPNTLSCrypt, ClientAndServerReadEachOtherTwoClientsDoNot) {
  const auto client = Make(true), server = Make(false), other = Make(true);
  const Bytes header(9, 0x20), plain = {'h', 'i'};
  auto w = client.Wrap(header, 7, 9, plain);
  ASSERT_TRUE(w);
  auto u = server.Unwrap(*w);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->plain, plain);
  EXPECT_EQ(u->header, header);
  EXPECT_EQ(u->packetID, 7u);
  EXPECT_EQ(u->time, 9u);
  EXPECT_EQ(other.Unwrap(*w).error().message(), "tls-crypt authentication failed");
  auto back = server.Wrap(header, 1, 1, plain);
  ASSERT_TRUE(back);
  EXPECT_TRUE(client.Unwrap(*back));
}

TEST(OpenVPNTLSCrypt, EveryTamperedByteFails) {
  const auto client = Make(true), server = Make(false);
  auto w = client.Wrap(Bytes(9, 0x20), 1, 2, Bytes{1, 2, 3, 4});
  ASSERT_TRUE(w);
  // The 53 bytes are 9 of header, 8 of packet id and time, 32 of tag and 4 of ciphertext. One
  // flipped bit in any of them must give the same error, so each field has to be under the tag.
  for (size_t i = 0; i < w->size(); ++i) {
    auto t = *w;
    t[i] ^= 0x01;
    auto u = server.Unwrap(t);
    ASSERT_FALSE(u) << i;
    EXPECT_EQ(u.error().message(), "tls-crypt authentication failed") << i;
  }
}

TEST(OpenVPNTLSCrypt, LengthsAndErrors) {
  const auto client = Make(true), server = Make(false);
  EXPECT_EQ(TLSCrypt::New(Bytes(255), true).error().message(),
            "invalid tls-crypt static key length 255, expected 256");
  EXPECT_EQ(client.Wrap(Bytes(8), 0, 0, {}).error().message(), "invalid tls-crypt header length 8, expected 9");
  auto empty = client.Wrap(Bytes(9, 0x20), 0, 0, {});
  ASSERT_TRUE(empty);
  // 9 bytes of header plus 40 of overhead: an empty body is valid for the wrapping. The control
  // decoder then refuses it, as even a body without acks needs its count byte.
  EXPECT_EQ(empty->size(), 49u);
  auto u = server.Unwrap(*empty);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->plain.empty());
  EXPECT_EQ(DecodeControlPacket(&server, *empty).error().message(), "control payload too short");
  // One byte below the 49 that a wrapped packet with an empty body takes.
  EXPECT_EQ(server.Unwrap(Bytes(48)).error().message(), "tls-crypt packet too short");
  EXPECT_EQ(DecodeControlPacket(nullptr, *empty).error().message(), "tls-crypt is required");
  EXPECT_EQ(ControlPacket{}.Encode(nullptr, 0, 0).error().message(), "tls-crypt is required");
  // A data opcode in an authentic packet.
  Bytes h(9, 0);
  h[0] = OpcodeKeyID(Opcode::DataV2, 0);
  // The same five zero bytes are a valid control body (no acks, message id 0), so the opcode is
  // the one thing wrong here.
  auto d = client.Wrap(h, 0, 0, Bytes{0, 0, 0, 0, 0});
  ASSERT_TRUE(d);
  EXPECT_EQ(DecodeControlPacket(&server, *d).error().message(), "opcode P_DATA_V2 is not a control opcode");
}

// One body for the decoder with the exact error text expected. A body that decodes must also
// encode back to the same bytes.
struct BodyCase {
  std::string name;
  Opcode op;
  Bytes body;
  std::string error;  // empty: decodes
};

class ControlBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ControlBodyTest, Decode) {
  const auto& c = GetParam();
  ControlPacket p;
  const auto err = DecodeControlPlain(c.op, c.body, p);
  if (c.error.empty()) {
    ASSERT_FALSE(err) << err.message();
    // The decoder fills the body fields but not op, and EncodePlain needs op to choose the layout.
    p.op = c.op;
    auto again = p.EncodePlain();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.body);
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
  }
}

// Ack count 2, the ids 0 and 1 as 4 big-endian bytes each, then the 8-byte remote session: 1 + 8 +
// 8 = 17 bytes.
const Bytes kAck2 = {2, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9};

// Each failing body is cut inside a different field. AckArrayCut announces two ids, so 8 bytes,
// and carries 7; AckSessionCut has 3 of the 8 session bytes; MessageIDCut has 3 of the 4 id bytes
// after a zero count. AckTrailing is kAck2 with one byte too many, which an ack may not have,
// while a control packet takes such bytes as its payload.
INSTANTIATE_TEST_SUITE_P(
    OpenVPN, ControlBodyTest,
    ::testing::Values(BodyCase{"ControlEmptyPayload", Opcode::ControlV1, {0, 0, 0, 0, 5}, ""},
                      BodyCase{"ControlWithPayload", Opcode::ControlV1, {0, 0, 0, 0, 5, 'x', 'y'}, ""},
                      BodyCase{"AckTwo", Opcode::AckV1, kAck2, ""},
                      BodyCase{"Empty", Opcode::ControlV1, {}, "control payload too short"},
                      BodyCase{"AckArrayCut", Opcode::AckV1, {2, 0, 0, 0, 0, 0, 0, 0}, "control ack array truncated"},
                      BodyCase{"AckSessionCut", Opcode::AckV1, {1, 0, 0, 0, 0, 1, 2, 3},
                               "control ack remote session truncated"},
                      BodyCase{"MessageIDCut", Opcode::ControlV1, {0, 0, 0, 0}, "control message id truncated"},
                      BodyCase{"AckTrailing", Opcode::AckV1,
                               {2, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9, 0},
                               "ack packet has trailing payload"}),
    [](const auto& info) { return info.param.name; });

TEST(OpenVPNControl, AckBodyLayoutAndLimits) {
  ControlPacket p;
  p.op = Opcode::AckV1;
  p.ackIDs = {0, 1};
  p.ackRemoteSession = {9, 9, 9, 9, 9, 9, 9, 9};
  p.messageID = 77;           // ignored for an ack
  p.payload = {1, 2, 3};      // ignored for an ack
  auto b = p.EncodePlain();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, kAck2);
  // The ack count travels in one byte, so 255 ids are the most that fit and 256 must be refused
  // instead of wrapping to 0.
  p.ackIDs.assign(255, 1);
  EXPECT_TRUE(p.EncodePlain());
  p.ackIDs.assign(256, 1);
  EXPECT_EQ(p.EncodePlain().error().message(), "too many ack ids: 256");
  // The 256 ack ids are still set, so this also pins the order of checks: the opcode is judged
  // before the ack count.
  p.op = Opcode::DataV1;
  EXPECT_EQ(p.EncodePlain().error().message(), "opcode P_DATA_V1 is not a control opcode");
}

TEST(OpenVPNControl, RoundTripThroughTLSCrypt) {
  const auto client = Make(true), server = Make(false);
  ControlPacket p;
  p.op = Opcode::ControlV1;
  p.keyID = 0x0d;  // cut to 3 bits
  p.localSession = {8, 7, 6, 5, 4, 3, 2, 1};
  p.ackIDs = {3};
  p.ackRemoteSession = {1, 1, 1, 1, 1, 1, 1, 1};
  p.messageID = 42;
  p.payload = Bytes(300, 0x5a);
  auto w = p.Encode(&client, 11, 22);
  ASSERT_TRUE(w);
  // Key id 0x0d keeps its low three bits, 5, and opcode 4 shifted left by 3 is 0x20, which
  // together make 0x25.
  EXPECT_EQ((*w)[0], 0x25);
  auto d = DecodeControlPacket(&server, *w);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->packet.op, Opcode::ControlV1);
  EXPECT_EQ(d->packet.keyID, 5);
  EXPECT_EQ(d->packet.localSession, p.localSession);
  EXPECT_EQ(d->packet.ackIDs, p.ackIDs);
  EXPECT_EQ(d->packet.ackRemoteSession, p.ackRemoteSession);
  EXPECT_EQ(d->packet.messageID, 42u);
  EXPECT_EQ(d->packet.payload, p.payload);
  EXPECT_EQ(d->packetID, 11u);
  EXPECT_EQ(d->time, 22u);
}

TEST(OpenVPNPacket, FirstByteSides) {
  for (unsigned b = 0; b < 256; ++b) {
    // The opcode is the byte shifted right by 3, so the ranges stand for opcodes 1 to 5, 7 and 8,
    // and 10 and 11. The gaps at 0x30 and 0x48 are the two data opcodes, 6 and 9.
    const bool control = (b >= 0x08 && b <= 0x2f) || (b >= 0x38 && b <= 0x47) || (b >= 0x50 && b <= 0x5f);
    EXPECT_EQ(IsControlByte(uint8_t(b)), control) << b;
  }
  EXPECT_FALSE(HasMessageID(Opcode::AckV1));
  EXPECT_TRUE(HasMessageID(Opcode::ControlHardResetClientV2));
  EXPECT_EQ(OpcodeName(Opcode(0)), "P_UNKNOWN");
  EXPECT_EQ(OpcodeName(Opcode(12)), "P_UNKNOWN");
  auto a = NewSessionID(), b = NewSessionID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace lunvo::transport::openvpn
