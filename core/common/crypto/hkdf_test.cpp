/*
 * Checks HKDF-SHA256 against known answers and at its length limits. The parameterized test feeds
 * each case through extract and then expand, so the second step runs on the computed key, not on
 * the listed one. A separate test covers the longest, the too long and the empty output.
 */
#include "common/crypto/hkdf.h"

#include <gtest/gtest.h>

#include "common/crypto/test_vectors.h"

namespace lunvo::common::crypto {
namespace {

using testing::Bytes;

Bytes hex(std::string_view s) { return testing::Hex(nlohmann::json(std::string(s))); }

struct HkdfCase {
  std::string name;
  Bytes ikm, salt, info;
  std::string prk, okm;
};
class HkdfSha256 : public ::testing::TestWithParam<HkdfCase> {};

// RFC 5869 Appendix A.1 to A.3 (SHA-256 cases), including the empty salt and info.
TEST_P(HkdfSha256, MatchesRfc5869) {
  const auto& c = GetParam();
  const auto prk = HkdfSha256Extract(c.salt, c.ikm);
  EXPECT_EQ(testing::ToBytes(prk), hex(c.prk));
  // The expected bytes also set the requested length: 42, 82 and 42 bytes, so the final HMAC block
  // is cut short in each case.
  const Bytes want = hex(c.okm);
  auto okm = HkdfSha256Expand(prk, c.info, want.size());
  ASSERT_TRUE(okm) << okm.error().message();
  EXPECT_EQ(*okm, want);
}

// Both ends are included: range(0x00, 0x0c) gives 13 bytes. The int counter lets a range ending at
// 0xff stop, where a uint8_t would wrap.
Bytes range(int from, int to) {
  Bytes b;
  for (int i = from; i <= to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

INSTANTIATE_TEST_SUITE_P(Hkdf, HkdfSha256, ::testing::Values(
    HkdfCase{"basic", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9),
             "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
             "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    HkdfCase{"long_inputs", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
             "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
             "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    HkdfCase{"empty_salt_and_info", Bytes(22, 0x0b), Bytes{}, Bytes{},
             "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
             "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"}),
    [](const auto& info) { return info.param.name; });

// The block counter is one byte starting at 1, so 255 blocks of 32 bytes (8160) are the most; one
// byte more must fail, while length 0 succeeds with an empty result.
TEST(HkdfSha256Limits, LongestOutputAndBeyond) {
  const Bytes prk(32, 1);
  auto longest = HkdfSha256Expand(prk, {}, 255 * 32);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 255u * 32);
  EXPECT_FALSE(HkdfSha256Expand(prk, {}, 255 * 32 + 1));
  auto none = HkdfSha256Expand(prk, {}, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace lunvo::common::crypto
