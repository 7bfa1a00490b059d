/*
 * Checks the primitives against published vectors and hand-worked values, so that a mistake shared
 * by both ends of a protocol, which a round trip would hide, still shows up.
 */
#include "transport/ssr/tools/tools.h"

#include <gtest/gtest.h>

namespace lunvo::transport::ssr::tools {
namespace {

// An all-zero state can only produce zeros, and a length of 0 leaves the seed bytes zero, so the
// four discarded draws change nothing either.
TEST(XorShiftTest, ZeroSeedsStayZero) {
  XorShift128Plus g;
  g.InitFromBin(Bytes(16, 0));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.Next(), 0u);
  g.InitFromBinAndLength(Bytes(16, 0), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.Next(), 0u);
  // Worked by hand from the recurrence: s = {1, 0}: x = 1 ^ 1<<23; s1 = x ^ 0 ^ x>>17 ^ 0.
  g.InitFromBin(Bytes{1});
  const uint64_t x = 1 ^ (uint64_t(1) << 23);
  EXPECT_EQ(g.Next(), x ^ (x >> 17));
}

TEST(ChecksumTest, PublishedValues) {
  EXPECT_EQ(Crc32(AsU8("123456789")), 0xCBF43926u);
  EXPECT_EQ(Adler32(AsU8("Wikipedia")), 0x11E60398u);
  const Bytes mac = HmacMD5(AsU8("Jefe"), AsU8("what do ya want for nothing?"));
  EXPECT_EQ(mac, (Bytes{0x75, 0x0c, 0x78, 0x3e, 0x6a, 0xb0, 0xb5, 0x03, 0xea, 0xa8, 0x6e, 0x31, 0x0a, 0x5d, 0xb7, 0x38}));
}

TEST(RC4Test, PublishedKeystream) {
  // RFC 6229, key 0x0102030405: the first keystream bytes.
  const Bytes key = {1, 2, 3, 4, 5};
  RC4 rc4(key);
  // XOR over zeros exposes the bare keystream.
  Bytes z(8, 0);
  rc4.XOR(z);
  EXPECT_EQ(z, (Bytes{0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27}));
}

TEST(AES128Test, BlockRoundTripAndPublishedVector) {
  // FIPS-197 appendix C.1.
  std::array<uint8_t, 16> key{}, plain{};
  for (int i = 0; i < 16; ++i) {
    key[size_t(i)] = uint8_t(i);
    // Gives 0x00, 0x11 and so on up to 0xFF.
    plain[size_t(i)] = uint8_t(i * 0x11);
  }
  const auto c = AES128CBCBlock(key, plain);
  EXPECT_EQ(Bytes(c.begin(), c.end()), (Bytes{0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80,
                                             0x70, 0xb4, 0xc5, 0x5a}));
  // The vector pins down encryption; decrypting its result then shows that the second function is
  // the inverse.
  const auto back = AES128CBCBlockDecrypt(key, c);
  EXPECT_EQ(back, plain);
}

}  // namespace
}  // namespace lunvo::transport::ssr::tools
