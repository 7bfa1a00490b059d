/*
 * Tests HashType's digest, text and binary forms, and the stability of MapHash. Failure cases
 * compare the hash with its earlier value, because a rejected input must not change it.
 */
#include "common/utils/hash.h"

#include <gtest/gtest.h>

namespace lunvo::common::utils {
namespace {

TEST(HashTypeTest, Md5DigestAndTextForms) {
  // RFC 1321 test suite.
  EXPECT_EQ(MakeHash("").String(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MakeHash("abc").String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MakeHash("message digest").MarshalText(), "f96b697d7cb7938d525a2f31aaf161d0");
  const HashType h = MakeHash("abc");
  EXPECT_TRUE(h.IsValid());
  EXPECT_FALSE(HashType().IsValid());
  EXPECT_EQ(HashType::Len(), 16u);
  EXPECT_EQ(h.Bytes().size(), 16u);
  // The digest text begins with "90", so its first byte is 0x90: the bytes run in the same order
  // as the digits.
  EXPECT_EQ(h.Bytes()[0], 0x90);
  EXPECT_EQ(h.MarshalBinary(), h.Bytes());
  EXPECT_TRUE(h.Equal(MakeHash("abc")));
  EXPECT_FALSE(h.Equal(MakeHash("abd")));
}

struct TextCase {
  std::string name;
  std::string text;
  // Holds the exact message expected; when it is empty, the text must decode to the digest of
  // "abc".
  std::string error;  // empty: succeeds
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of dumping
// the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class UnmarshalTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(UnmarshalTextTest, DecodesOrFailsWithoutChange) {
  const TextCase& c = GetParam();
  // Starts from a hash that no row decodes to, so both a missing write on success and a stray
  // write on failure are noticed.
  HashType h = MakeHash("keep");
  const HashType before = h;
  auto r = h.UnmarshalText(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(h, before);
  }
}

// Lengths 31 and 34 halve to 15 and 17 and fail the length check. Length 33 halves to 16, so it
// reaches the decoder, where a bad first digit is reported ahead of the odd length.
INSTANTIATE_TEST_SUITE_P(
    Hash, UnmarshalTextTest,
    testing::Values(TextCase{"lower", "900150983cd24fb0d6963f7d28e17f72", ""},
                    TextCase{"upper", "900150983CD24FB0D6963F7D28E17F72", ""},
                    TextCase{"too_short_31", std::string(31, 'a'), "invalid hash length"},
                    TextCase{"too_long_34", std::string(34, 'a'), "invalid hash length"},
                    TextCase{"empty", "", "invalid hash length"},
                    TextCase{"odd_33", std::string(33, 'a'), "odd length hex string"},
                    TextCase{"bad_digit", "900150983cd24fb0d6963f7d28e17f7g", "invalid byte: U+0067 'g'"},
                    TextCase{"bad_digit_before_odd_end", "g" + std::string(32, 'a'), "invalid byte: U+0067 'g'"}),
    [](const auto& info) { return info.param.name; });

// Tries one byte too few and one too many around the valid size of 16.
TEST(HashTypeTest, BinaryForm) {
  HashType h;
  const std::vector<uint8_t> fifteen(15, 1);
  auto r = h.UnmarshalBinary(fifteen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid hash length");
  EXPECT_FALSE(h.IsValid());
  const auto bytes = MakeHash("abc").MarshalBinary();
  ASSERT_TRUE(h.UnmarshalBinary(bytes));
  EXPECT_EQ(h, MakeHash("abc"));
  const std::vector<uint8_t> seventeen(17, 1);
  EXPECT_FALSE(h.UnmarshalBinary(seventeen));
}

// No fixed value can be expected, since the seed changes from process to process. The std::string
// argument shows that equal content hashes equally wherever it is stored.
TEST(MapHashTest, StableWithinProcess) {
  EXPECT_EQ(MapHash("proxy-a"), MapHash(std::string("proxy-a")));
  EXPECT_NE(MapHash("proxy-a"), MapHash("proxy-b"));
}

}  // namespace
}  // namespace lunvo::common::utils
