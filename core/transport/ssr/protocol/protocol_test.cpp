/*
 * Runs each protocol's client coder against the test server's coder for the same name, key, IV and
 * parameter, and checks some packets byte by byte against digests the tests compute themselves.
 * Most stream tests follow one path: the client encodes the address first, the server decodes it
 * and answers, and the client decodes the answer from a buffer that may hold part of a packet.
 * Coders carry state from packet to packet, so packets have to be decoded in the order they were
 * encoded and tests build fresh coders. The tampering and bounds tests compare the exact error
 * text, because it shows which check refused the packet. Where a padding or head size is random,
 * the test repeats and asserts a range.
 */
#include "transport/ssr/protocol/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "common/base/async.h"
#include "common/base/testing/fuzz_conn.h"
#include "common/base/base64.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/protocol/internal.h"
#include "transport/ssr/testing/server.h"

namespace lunvo::transport::ssr::protocol {
namespace {

using tools::Bytes;

// The bytes run 1, 4, 7 and so on up to 94. They all differ, so a key that is cut, shifted or
// reversed gives other digests, which a key of one repeated byte might hide.
const Bytes kKey = [] {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 3 + 1);
  return k;
}();
const Bytes kIV(16, 0x5A);
const Bytes kAddr = {1, 127, 0, 0, 1, 0x1F, 0x90};  // 127.0.0.1:8080

// The per-packet overhead handed to the server coder. The client is configured with Overhead 0 in
// makePair and adds its protocol's own share itself. The prefix tests cover both variants of a
// family, and a name that matches none, such as origin, gets 0.
int overheadOf(const std::string& name) {
  if (name == "auth_sha1_v4") return 7;
  if (name.starts_with("auth_aes128")) return 9;
  if (name.starts_with("auth_chain")) return 4;
  return 0;
}

struct pair_ {
  CoderPtr client;
  std::unique_ptr<testing::ServerCoder> server;
};
// Both ends get the same key, IV and parameter, since the first packet's digests are keyed with IV
// and key together. Call it anew for each connection: a used pair is already past its first
// packet.
pair_ makePair(const std::string& name, const std::string& param = "") {
  auto p = PickProtocol(name, {.Key = kKey, .Overhead = 0, .Param = param});
  EXPECT_TRUE(p);
  return {(*p)->NewStreamCoder(kIV), testing::NewServerCoder(name, kKey, overheadOf(name), param, kIV)};
}

// Byte i is i * 13 + seed modulo 256, so patterned(3, 1) is 1, 14, 27. Neighbouring bytes differ
// and another seed shifts the sequence, which makes lost, repeated or swapped chunks visible when
// buffers are compared.
Bytes patterned(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + size_t(seed));
  return b;
}

TEST(PickProtocolTest, KnownAndUnknownNames) {
  for (const char* name : {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"})
    EXPECT_TRUE(PickProtocol(name, {.Key = kKey, .Overhead = 0, .Param = ""})) << name;
  // The refused name differs from a supported one in its last letter alone, so matching on the
  // auth_chain prefix would not pass. The error has to repeat the name as it was given.
  auto bad = PickProtocol("auth_chain_c", {.Key = kKey, .Overhead = 0, .Param = ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "protocol auth_chain_c not supported");
}

class FramingTest : public ::testing::TestWithParam<std::string> {};

// Both directions through our client coder and the test server's, with the client's writes
// and the server's answers cut at every size class the framing has.
TEST_P(FramingTest, RoundTripsBothWaysInSplitReads) {
  // The auth_aes128 protocols run with a user id and key here, so their user key differs from the
  // proxy key. The other names run with an empty parameter.
  auto p = makePair(GetParam(), GetParam().starts_with("auth_aes128") ? "1024:user key" : "");
  // The first write starts with the destination address, from which the client can work out the
  // head size, and 100 payload bytes follow in the same write.
  Bytes first = kAddr;
  const Bytes payload = patterned(20000, 1);
  first.insert(first.end(), payload.begin(), payload.begin() + 100);
  Bytes wire;
  ASSERT_TRUE(p.client->Encode(wire, first));
  // The sizes sit around the framing's limits: 1 byte, an empty write that must add nothing to the
  // stream, and 8,100 against 8,101, where auth_sha1_v4 and auth_aes128 packets of at most 8,100
  // bytes need a second packet for the last byte.
  for (size_t n : {5000u, 1u, 1451u, 0u, 8100u, 8101u}) ASSERT_TRUE(p.client->Encode(wire, patterned(n, int(n))));
  Bytes decoded, under = wire;
  ASSERT_TRUE(p.server->DecodeClient(decoded, under)) << GetParam();
  Bytes want = first;
  for (size_t n : {5000u, 1u, 1451u, 0u, 8100u, 8101u}) {
    auto d = patterned(n, int(n));
    want.insert(want.end(), d.begin(), d.end());
  }
  EXPECT_EQ(decoded, want);
  // The server coder removes the packets it has decoded, so an empty buffer shows that the client
  // left no partial packet or stray bytes behind.
  EXPECT_TRUE(under.empty());

  Bytes answer;
  for (size_t n : {3u, 3000u, 1440u, 1441u}) p.server->EncodeServer(answer, patterned(n, 9));
  // buf lives across the calls: Decode leaves an unfinished packet in it and takes out what it has
  // used. Clearing it between bytes would lose the start of every packet.
  Bytes got, buf;
  // One byte at a time: nothing is handed out before its packet is whole.
  for (uint8_t b : answer) {
    buf.push_back(b);
    ASSERT_TRUE(p.client->Decode(got, buf));
  }
  Bytes wantBack;
  for (size_t n : {3u, 3000u, 1440u, 1441u}) {
    auto d = patterned(n, 9);
    wantBack.insert(wantBack.end(), d.begin(), d.end());
  }
  EXPECT_EQ(got, wantBack);
}

// One flipped bit and the message it must cause. The offset chooses the check: in auth_sha1_v4,
// byte 0 belongs to the length, which the CRC covers, while byte 6 lies behind the four-byte head,
// where the Adler-32 catches it.
struct TamperCase {
  std::string protocol;
  size_t at;  // offset into the server's second packet flipped (from its start)
  std::string error;
};
class StickyErrorTest : public ::testing::TestWithParam<TamperCase> {};

// A tampered server packet fails the read, and every later read fails the same way: neither the
// bytes that follow nor a well-formed packet after them are handed out.
TEST_P(StickyErrorTest, TamperedPacketFailsForGood) {
  const auto& c = GetParam();
  auto p = makePair(c.protocol);
  Bytes wire;
  ASSERT_TRUE(p.client->Encode(wire, kAddr));
  Bytes seen;
  ASSERT_TRUE(p.server->DecodeClient(seen, wire));  // the server answers only once it has the first packet
  Bytes good, tampered, later;
  p.server->EncodeServer(good, patterned(300, 1));
  // The three answers are encoded in order because the auth_aes128 server keys each packet with a
  // running counter. The later packet is therefore a proper third packet, and its refusal comes
  // from the earlier failure.
  p.server->EncodeServer(tampered, patterned(300, 2));
  p.server->EncodeServer(later, patterned(300, 3));
  // Flipping 0x40 in byte 1 of an auth_aes128 packet adds 16,384 to its little-endian length. The
  // expected message names the MAC, so the length's MAC has to be checked before that length is
  // used to wait for more data.
  tampered[c.at] ^= 0x40;
  Bytes got, under = good;
  ASSERT_TRUE(p.client->Decode(got, under));
  EXPECT_EQ(got.size(), 300u);
  under = tampered;
  auto r = p.client->Decode(got, under);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.error);
  for (int i = 0; i < 2; ++i) {
    // The buffer is replaced with intact bytes on each pass, so the failure has to come from the
    // coder's own state and not from tampered bytes still lying in the buffer.
    under = later;
    auto again = p.client->Decode(got, under);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.error);
  }
  // Still the 300 bytes of the good packet: neither the failing read nor the two after it appended
  // anything.
  EXPECT_EQ(got.size(), 300u);
}

// auth_sha1_v4 appears twice, so the generated test name includes the offset; gtest needs distinct
// names within a suite.
INSTANTIATE_TEST_SUITE_P(
    Protocol, StickyErrorTest,
    ::testing::Values(TamperCase{"auth_sha1_v4", 0, "auth_sha1_v4 decode data wrong crc32"},
                      TamperCase{"auth_sha1_v4", 6, "auth_sha1_v4 decode data wrong adler32"},
                      TamperCase{"auth_aes128_md5", 1, "auth_aes128 decode data wrong mac"},
                      TamperCase{"auth_aes128_sha1", 8, "auth_aes128 decode data wrong checksum"},
                      TamperCase{"auth_chain_a", 3, "auth_chain decode data wrong checksum"},
                      TamperCase{"auth_chain_b", 1, "auth_chain decode data wrong length"}),
    [](const auto& info) { return info.param.protocol + "_at" + std::to_string(info.param.at); });

INSTANTIATE_TEST_SUITE_P(Protocol, FramingTest,
                         ::testing::Values("origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1",
                                           "auth_chain_a", "auth_chain_b"));

// A server packet whose checks pass but whose padding field points past its checksum is
// refused without reading outside the packet.
struct BoundsCase {
  std::string protocol;
  // Builds the packet when the test body calls it, so each row can compute its own checksums.
  std::function<Bytes()> packet;
  std::string error;
};
class BoundsTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(BoundsTest, PaddingPastThePacketIsRefused) {
  auto p = makePair(GetParam().protocol);
  Bytes wire;
  // Encoding the address first puts the client past its first write, as on a real connection. The
  // crafted packet is then the first one it receives.
  ASSERT_TRUE(p.client->Encode(wire, kAddr));
  Bytes pkt = GetParam().packet();
  Bytes got;
  auto r = p.client->Decode(got, pkt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().error);
  EXPECT_TRUE(got.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, BoundsTest,
    ::testing::Values(
        BoundsCase{"auth_sha1_v4",
                   [] {
                     // T = 10: length, CRC of the length, a padding field of 200, one byte, Adler-32.
                     Bytes pkt;
                     // T counts the whole packet, itself included: 2 length bytes, 2 of CRC, 1
                     // padding field, 1 byte of data and 4 of Adler-32 make 10. A field of 200
                     // would put the data at 4 + 200 = 204.
                     tools::PutBE16(pkt, 10);
                     tools::PutLE16(pkt, uint16_t(tools::Crc32(std::span(pkt).first(2))));
                     pkt.push_back(200);
                     pkt.push_back(7);
                     // The checksum is computed over the six bytes present before the call appends
                     // to pkt. It has to be right, or the packet would be refused for its Adler-32
                     // and never reach the padding check.
                     tools::PutLE32(pkt, tools::Adler32(pkt));
                     return pkt;
                   },
                   "auth_sha1_v4 decode data wrong length"},
        BoundsCase{"auth_aes128_md5",
                   [] {
                     // The same with MACs keyed with the proxy key (no user in the parameter) and
                     // the first packet counter.
                     Bytes key = kKey;
                     // The packet key is the user key followed by the counter as four
                     // little-endian bytes, and the server's first packet has counter 1.
                     tools::PutLE32(key, 1);
                     Bytes pkt;
                     // T = 12: 2 length bytes, 2 of MAC, a 3-byte padding field, 1 byte of data
                     // and 4 of MAC.
                     tools::PutLE16(pkt, 12);
                     const Bytes lm = tools::HmacMD5(key, pkt);
                     pkt.insert(pkt.end(), lm.begin(), lm.begin() + 2);
                     // 0xFF announces a two-byte little-endian size, here 0x1000 = 4,096. The data
                     // would start at 4 + 4,096, although the checksum already begins at offset 8.
                     pkt.insert(pkt.end(), {0xFF, 0x00, 0x10});
                     pkt.push_back(7);
                     const Bytes m = tools::HmacMD5(key, pkt);
                     pkt.insert(pkt.end(), m.begin(), m.begin() + 4);
                     return pkt;
                   },
                   "auth_aes128 decode data wrong length"}),
    [](const auto& info) { return info.param.protocol; });

TEST(GetDataLengthTest, HeadSizeFromTheAddressKind) {
  // Kind 3 is a domain: one byte of kind, one of length, 20 of name and 2 of port, 24 in all. The
  // buffer holds exactly that much.
  Bytes domain = {3, 20};
  domain.resize(2 + 20 + 2, 'a');
  // The head size has a random part, so each bound is tried 50 times.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(getDataLength(domain), 24u);  // head and random part exceed the data
    Bytes ipv4 = kAddr;
    ipv4.resize(200, 9);
    // An IPv4 head is 1 + 4 + 2 = 7 bytes, and up to 31 random ones are added, which gives 7 to
    // 38. For IPv6 the head is 1 + 16 + 2 = 19, hence 19 to 50 below.
    const size_t h = getDataLength(ipv4);
    EXPECT_GE(h, 7u);
    EXPECT_LE(h, 38u);
    Bytes ipv6(200, 0);
    ipv6[0] = 4;
    EXPECT_GE(getDataLength(ipv6), 19u);
    EXPECT_LE(getDataLength(ipv6), 50u);
    // A single byte is too short for a full address; the result must still not exceed the data
    // given.
    EXPECT_LE(getDataLength(Bytes{1}), 1u);
  }
}

// Through the stream wrapper: a packet split into one-byte reads is handed out once whole, and
// after a tampered packet every read fails.
TEST(ConnTest, SplitReadsThenStickyFailure) {
  auto proto = PickProtocol("auth_aes128_sha1", {.Key = kKey, .Overhead = 0, .Param = ""});
  ASSERT_TRUE(proto);
  auto server = testing::NewServerCoder("auth_aes128_sha1", kKey, 9, "", kIV);
  Bytes answer;
  server->EncodeServer(answer, patterned(500, 1));
  // The second packet gets its own buffer so that its last byte, part of the checksum, can be
  // flipped. It is still encoded between the other two, which keeps the counters in stream order.
  Bytes bad;
  server->EncodeServer(bad, patterned(500, 2));
  bad[bad.size() - 1] ^= 1;
  answer.insert(answer.end(), bad.begin(), bad.end());
  server->EncodeServer(answer, patterned(500, 3));
  auto fuzz = std::make_unique<common::base::testing::FuzzConn>(answer, 1, DefaultRuntime().executor());
  NetConnPtr c = (*proto)->StreamConn(std::move(fuzz), kIV);
  const auto ex = DefaultRuntime().executor();
  // The buffer has room for all three payloads, so a result of exactly 500 shows that the read
  // stops after the intact packet.
  std::vector<std::byte> buf(2000);
  auto n = RunSync(ex, c->Read(buf));
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(*n, 500u);
  const Bytes first = patterned(500, 1);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), reinterpret_cast<const uint8_t*>(buf.data())));
  // The intact third packet is already waiting in the stream, yet each of these reads must repeat
  // the first error.
  for (int i = 0; i < 3; ++i) {
    auto r = RunSync(ex, c->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "auth_aes128 decode data wrong checksum");
  }
}

TEST(AuthSHA1V4Test, FirstPacketLayout) {
  for (int i = 0; i < 20; ++i) {
    auto p = makePair("auth_sha1_v4");
    Bytes data = kAddr;
    const Bytes extra = patterned(100, 4);
    data.insert(data.end(), extra.begin(), extra.end());
    Bytes wire;
    ASSERT_TRUE(p.client->Encode(wire, data));
    const size_t t = tools::BE16(wire.data());
    // The CRC at offset 2 covers the length, the protocol name and the key, and the last two are
    // not themselves on the wire. It is compared in all 32 bits, while later packets carry only
    // 16.
    Bytes check;
    tools::PutBE16(check, uint16_t(t));
    tools::Append(check, tools::AsU8("auth_sha1_v4"));
    tools::Append(check, kKey);
    EXPECT_EQ(tools::LE32(wire.data() + 2), tools::Crc32(check));
    // Recovers the padding size r from the field at offset 6, which counts itself: one byte
    // holding r + 1, or 0xFF and a big-endian r + 3.
    const size_t r = wire[6] == 0xFF ? tools::BE16(&wire[7]) - 3 : wire[6] - 1u;
    // The fixed parts are 2 length, 4 CRC, 1 padding field, 12 bytes before the data and 10 of
    // HMAC, 29 together, or 31 with the three-byte field. With t = 140 and wire[6] = 101, r is 100
    // and h is 11.
    const size_t h = t - r - (r < 128 ? 29 : 31);
    EXPECT_GE(h, 7u);  // an IPv4 address and up to 31 more bytes
    EXPECT_LE(h, 38u);
    Bytes key = kIV;
    tools::Append(key, kKey);
    // The HMAC is keyed with the IV followed by the key, covers the packet up to its last ten
    // bytes, and is cut to those ten.
    const Bytes mac = tools::HmacSHA1(key, std::span(wire).first(t - 10));
    EXPECT_TRUE(std::equal(wire.begin() + std::ptrdiff_t(t - 10), wire.begin() + std::ptrdiff_t(t), mac.begin()));
  }
}

// Kdf(Base64 of a, then text) cut to 16 bytes, as the identity and RC4 keys are made.
std::array<uint8_t, 16> keyOf(const Bytes& a, const std::string& text) {
  const auto k = shadowsocks::core::Kdf(EncodeBase64(std::span<const uint8_t>(a)) + text, 16);
  // The size matches the 16 bytes asked of Kdf above, which keeps the copy within the array.
  std::array<uint8_t, 16> out{};
  std::copy(k.begin(), k.end(), out.begin());
  return out;
}

Bytes first(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); }
// Half open, from inclusive and to exclusive, so the offsets in the layout tests can be read as
// field borders. Both must lie within b; neither helper checks.
Bytes slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(to));
}

// Layout: 1 byte and its 6-byte MAC, the user id at 7, an encrypted block at 11, a 4-byte MAC at
// 27, then padding, data and a final 4-byte MAC. The head MACs are keyed with IV and key, the
// final one with the user key.
TEST(AuthAES128Test, FirstPacketLayout) {
  for (const char* name : {"auth_aes128_md5", "auth_aes128_sha1"}) {
    const bool md5 = std::string(name) == "auth_aes128_md5";
    auto hmac = [md5](const Bytes& k, const Bytes& d) { return md5 ? tools::HmacMD5(k, d) : tools::HmacSHA1(k, d); };
    auto proto = PickProtocol(name, {.Key = kKey, .Overhead = 0, .Param = "7:user"});
    ASSERT_TRUE(proto);
    auto c = (*proto)->NewStreamCoder(kIV);
    Bytes wire;
    ASSERT_TRUE(c->Encode(wire, kAddr));
    Bytes k1 = kIV;
    tools::Append(k1, kKey);
    EXPECT_EQ(slice(wire, 1, 7), first(hmac(k1, first(wire, 1)), 6)) << name;
    EXPECT_EQ(slice(wire, 7, 11), (Bytes{7, 0, 0, 0})) << name;
    EXPECT_EQ(slice(wire, 27, 31), first(hmac(k1, slice(wire, 7, 27)), 4)) << name;
    // The user key is the digest of the text after the colon, made with the protocol's own hash,
    // so it is 16 bytes for MD5 and 20 for SHA-1.
    const Bytes userKey = md5 ? tools::MD5Sum(tools::AsU8("user")) : tools::SHA1Sum(tools::AsU8("user"));
    const auto key = keyOf(userKey, name);
    std::array<uint8_t, 16> block{};
    std::copy(wire.begin() + 11, wire.begin() + 27, block.begin());
    const auto id = tools::AES128CBCBlockDecrypt(key, block);
    // The decrypted block holds the time at 0, the packet's total size at 12 and the padding size
    // at 14.
    const size_t total = tools::LE16(&id[12]), pad = tools::LE16(&id[14]);
    EXPECT_EQ(total, wire.size()) << name;
    // 31 bytes before the padding and 4 of MAC make 35, and the address adds 7. With a padding of
    // 100 the packet is 142 bytes long.
    EXPECT_EQ(total, 7 + pad + 35) << name;
    EXPECT_LE(pad, 1023u) << name;
    EXPECT_NEAR(double(tools::LE32(&id[0])), double(unixNow()), 5.0) << name;
    EXPECT_EQ(slice(wire, 31 + pad, total - 4), kAddr) << name;
    EXPECT_EQ(slice(wire, total - 4, total), first(hmac(userKey, first(wire, total - 4)), 4)) << name;
  }
}

TEST(AuthChainTest, FirstPacketLayout) {
  for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
    auto proto = PickProtocol(name, {.Key = kKey, .Overhead = 5, .Param = "9:chain-key"});
    ASSERT_TRUE(proto);
    auto c = (*proto)->NewStreamCoder(kIV);
    Bytes wire;
    ASSERT_TRUE(c->Encode(wire, kAddr));
    Bytes k1 = kIV;
    tools::Append(k1, kKey);
    // One digest serves three places: bytes 0 to 7 are sent as they are, 8 to 11 mask the user id,
    // and 14 and 15 mask the length of the first data packet.
    const Bytes hash = tools::HmacMD5(k1, first(wire, 4));
    EXPECT_EQ(slice(wire, 4, 12), first(hash, 8)) << name;
    Bytes uid;
    for (int i = 0; i < 4; ++i) uid.push_back(wire[size_t(12 + i)] ^ hash[size_t(8 + i)]);
    EXPECT_EQ(uid, (Bytes{9, 0, 0, 0})) << name;
    const Bytes userKey(tools::AsU8("chain-key").begin(), tools::AsU8("chain-key").end());
    std::array<uint8_t, 16> block{};
    std::copy(wire.begin() + 16, wire.begin() + 32, block.begin());
    const auto id = tools::AES128CBCBlockDecrypt(keyOf(userKey, name), block);
    EXPECT_EQ(tools::LE16(&id[12]), 5u + 4u) << name;  // the overhead, obfs and protocol
    EXPECT_EQ(tools::LE16(&id[14]), 0u) << name;
    // The MAC starts at the masked user id and is keyed with the parameter's text itself, where
    // auth_aes128 would use a digest of it.
    EXPECT_EQ(slice(wire, 32, 36), first(tools::HmacMD5(userKey, slice(wire, 12, 32)), 4)) << name;
    // The data packet: its length masked with bytes 14..15 of the hash from R; the whole
    // address goes in it (the head size exceeds the data).
    EXPECT_EQ(size_t(tools::LE16(&wire[36]) ^ tools::LE16(&hash[14])), kAddr.size()) << name;
    // Data packets have a key of their own: the user key with a little-endian counter, 1 for the
    // first. The MAC covers everything from the masked length on and is cut to two bytes.
    Bytes macKey = userKey;
    tools::PutLE32(macKey, 1);
    const Bytes mac = tools::HmacMD5(macKey, slice(wire, 36, wire.size() - 2));
    EXPECT_EQ(slice(wire, wire.size() - 2, wire.size()), first(mac, 2)) << name;
  }
}

TEST(AuthAES128Test, UserFromParamAndUnpaddedPackets) {
  auto p = makePair("auth_aes128_md5", "1024:the key");
  Bytes wire;
  ASSERT_TRUE(p.client->Encode(wire, kAddr));
  // 1024 is 0x0400, so the id reads 00 04 00 00 in little-endian order.
  EXPECT_EQ(Bytes(wire.begin() + 7, wire.begin() + 11), (Bytes{0x00, 0x04, 0x00, 0x00}));
  // A 1,451-byte payload has a one-byte padding field of 1: T = 1,460.
  Bytes one;
  ASSERT_TRUE(p.client->Encode(one, patterned(1451, 1)));
  EXPECT_EQ(one.size(), 1460u);
  EXPECT_EQ(tools::LE16(one.data()), 1460u);
  EXPECT_EQ(one[4], 1);
  // A write of 32,768 - overhead bytes or more carries no padding at all.
  Bytes big;
  ASSERT_TRUE(p.client->Encode(big, patterned(32768 - 9, 2)));
  // Steps from packet to packet by T alone. Ending exactly at big.size() shows that the lengths
  // add up, and a padding field of 1 is a field that counts only itself.
  size_t off = 0, packets = 0;
  while (off < big.size()) {
    const size_t t = tools::LE16(&big[off]);
    EXPECT_EQ(big[off + 4], 1);
    off += t;
    ++packets;
  }
  EXPECT_EQ(off, big.size());
  EXPECT_EQ(packets, 5u);  // 4 x 8,100 and 359
  Bytes decoded, under = wire;
  // The three writes are joined in the order they were encoded; the server's packet counter would
  // refuse them in another order.
  tools::Append(under, one);
  tools::Append(under, big);
  ASSERT_TRUE(p.server->DecodeClient(decoded, under));
  EXPECT_EQ(decoded.size(), kAddr.size() + 1451 + 32768 - 9);
}

TEST(AuthChainTest, FirstPacketSizeAndLongWritesWithoutPadding) {
  for (const char* name : {"auth_chain_a", "auth_chain_b"}) {
    auto p = makePair(name);
    Bytes wire;
    ASSERT_TRUE(p.client->Encode(wire, kAddr));
    // 36 bytes of head, then a data packet of 2 length bytes, the 7 address bytes and 2 of MAC.
    // Padding can only add to that, hence a lower bound.
    EXPECT_GE(wire.size(), 36u + 7 + 4) << name;
    Bytes later;
    ASSERT_TRUE(p.client->Encode(later, patterned(5000, 3)));
    EXPECT_EQ(later.size(), 2804u + 2204u) << name;  // 2,800 and 2,200 bytes, neither padded
    Bytes decoded, under = wire;
    tools::Append(under, later);
    ASSERT_TRUE(p.server->DecodeClient(decoded, under)) << name;
    Bytes want = kAddr;
    tools::Append(want, patterned(5000, 3));
    EXPECT_EQ(decoded, want) << name;
  }
}

struct UdpCase {
  std::string protocol;
  std::string tamperError;
};
// The same client coder goes on decoding good replies after it has refused tampered ones. Unlike
// in a stream, a failure here must not stick.
class DatagramTest : public ::testing::TestWithParam<UdpCase> {};

TEST_P(DatagramTest, RoundTripAndTamperedReply) {
  auto p = PickProtocol(GetParam().protocol, {.Key = kKey, .Overhead = 0, .Param = ""});
  ASSERT_TRUE(p);
  auto client = (*p)->NewPacketCoder();
  auto server = testing::NewServerCoder(GetParam().protocol, kKey, overheadOf(GetParam().protocol), "", {});
  for (size_t n : {1u, 700u, 1400u}) {
    const Bytes d = patterned(n, 5);
    Bytes out;
    ASSERT_TRUE(client->EncodePacket(out, d));
    auto back = server->DecodeClientPacket(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, d);
    Bytes reply;
    server->EncodeServerPacket(reply, d);
    // Decoding a copy leaves reply as the server made it for the tampered variants below.
    Bytes copy = reply;
    auto got = client->DecodePacket(copy);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Bytes(got->begin(), got->end()), d);
    // A changed checksum is always refused. A changed body is refused with certainty only where
    // the checksum is four bytes: auth_chain's datagram checksum is one byte, so one change in
    // 256 passes it, as the protocol has it.
    Bytes badSum = reply;
    badSum.back() ^= 1;
    auto bad = client->DecodePacket(badSum);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), GetParam().tamperError);
    if (GetParam().protocol.starts_with("auth_aes128")) {
      reply[0] ^= 1;
      auto badBody = client->DecodePacket(reply);
      ASSERT_FALSE(badBody);
      EXPECT_EQ(badBody.error().message(), GetParam().tamperError);
    }
  }
  // Three bytes are fewer than the four-byte checksum of auth_aes128, so there is nothing to
  // verify and the datagram must be refused.
  Bytes tiny(3);
  EXPECT_FALSE(client->DecodePacket(tiny));
}

// origin and auth_sha1_v4 are absent because their server coders pass datagrams through without a
// checksum, which leaves nothing to tamper with.
INSTANTIATE_TEST_SUITE_P(Protocol, DatagramTest,
                         ::testing::Values(UdpCase{"auth_aes128_md5", "auth_aes128 decode data wrong checksum"},
                                           UdpCase{"auth_aes128_sha1", "auth_aes128 decode data wrong checksum"},
                                           UdpCase{"auth_chain_a", "auth_chain decode data wrong checksum"},
                                           UdpCase{"auth_chain_b", "auth_chain decode data wrong checksum"}),
                         [](const auto& info) { return info.param.protocol; });

// Each size is the payload plus four bytes, two of length and two of MAC. For auth_chain_a, 1,440
// bytes may still get up to 30 bytes of padding and 1,441 get none; for auth_chain_b, 1,440
// already gets none.
TEST(AuthChainTest, PaddingStopsAtTheLengthLimits) {
  const struct {
    const char* name;
    size_t n;
    size_t minSize, maxSize;
  } rows[] = {{"auth_chain_a", 1440, 1444, 1444 + 30}, {"auth_chain_a", 1441, 1445, 1445},
              {"auth_chain_b", 1440, 1444, 1444}, {"auth_chain_b", 2000, 2004, 2004}};
  for (const auto& r : rows) {
    for (int i = 0; i < 20; ++i) {
      auto p = makePair(r.name);
      Bytes wire;
      // The address goes first so that the 36-byte head is spent and out holds data packets alone.
      ASSERT_TRUE(p.client->Encode(wire, kAddr));
      Bytes out;
      ASSERT_TRUE(p.client->Encode(out, patterned(r.n, i)));
      EXPECT_GE(out.size(), r.minSize) << r.name << " " << r.n;
      EXPECT_LE(out.size(), r.maxSize) << r.name << " " << r.n;
    }
  }
}

// A user id that is not a number falls back to the proxy key (and a random id): the server that
// knows only the proxy key reads the stream.
TEST(UserParamTest, BadUserIdFallsBackToTheProxyKey) {
  for (const char* name : {"auth_aes128_md5", "auth_chain_a"}) {
    // The id starts with digits, so it must be refused as a whole and not read as 12.
    auto proto = PickProtocol(name, {.Key = kKey, .Overhead = 0, .Param = "12x:secret"});
    ASSERT_TRUE(proto);
    auto client = (*proto)->NewStreamCoder(kIV);
    // The empty parameter leaves this server with the proxy key as its user key.
    auto server = testing::NewServerCoder(name, kKey, overheadOf(name), "", kIV);
    Bytes wire, decoded;
    ASSERT_TRUE(client->Encode(wire, kAddr));
    ASSERT_TRUE(server->DecodeClient(decoded, wire)) << name;
    EXPECT_EQ(decoded, kAddr) << name;
  }
}

// Connections made on several threads at once each get their own id.
TEST(AuthCounterTest, ConcurrentConnectionsGetDistinctIds) {
  AuthCounter c;
  // One vector per thread, so the counter is the only thing the threads share and no lock is
  // needed here.
  std::vector<uint32_t> ids[4];
  std::vector<std::thread> threads;
  for (auto& v : ids)
    threads.emplace_back([&c, &v] {
      for (int i = 0; i < 1000; ++i) v.push_back(c.Next().connectionID);
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // Four threads with 1,000 ids each. The set drops duplicates, so a single repeated id would give
  // fewer than 4,000.
  EXPECT_EQ(all.size(), 4000u);
}

TEST(AuthCounterTest, ConnectionIdsCountUpWithOneClientId) {
  AuthCounter c;
  const AuthData first = c.Next();
  EXPECT_GE(first.connectionID, 1u);
  // The starting id may be anything from 1 to 0x1000000, so the test checks later ids relative to
  // the first one.
  EXPECT_LE(first.connectionID, 0x1000000u);
  AuthData last;
  for (int i = 0; i < 16; ++i) last = c.Next();
  // Sixteen further calls advance the id by exactly 16, while the client id stays the same.
  EXPECT_EQ(last.connectionID, first.connectionID + 16);
  EXPECT_EQ(last.clientID, first.clientID);
}

}  // namespace
}  // namespace lunvo::transport::ssr::protocol
