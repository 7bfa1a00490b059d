/*
 * Tests hex encoding, a mixed-case decode and the order in which decoding faults are reported.
 */
#include "common/utils/hex.h"

#include <gtest/gtest.h>

namespace lunvo::common::utils {
namespace {

// 0x00 and 0x0f check that leading zeros are kept, so a byte takes two digits whatever its value.
TEST(HexTest, EncodesLowerCaseAndRoundTrips) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(HexEncode(bytes), "000fa0ff5c");
  EXPECT_EQ(HexEncode(std::string_view("\x01\xfe", 2)), "01fe");
  EXPECT_EQ(HexEncode(std::span<const uint8_t>()), "");
  EXPECT_EQ(HexDecode("000FA0fF5c"), bytes);
}

struct DecodeCase {
  std::string name;
  std::string text;
  std::string error;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class HexDecodeErrorTest : public testing::TestWithParam<DecodeCase> {};

// The whole message is compared, which pins both the kind of fault and the character blamed.
TEST_P(HexDecodeErrorTest, ReportsTheFirstFault) {
  auto r = HexDecode(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().error);
}

// "0g0" is odd in length and also holds a bad digit, and the digit must win. A space counts as
// printable and is quoted, while 0x01 appears by its number alone.
INSTANTIATE_TEST_SUITE_P(
    Hex, HexDecodeErrorTest,
    testing::Values(DecodeCase{"odd", "abc", "odd length hex string"},
                    DecodeCase{"bad_high_digit", "zz", "invalid byte: U+007A 'z'"},
                    DecodeCase{"bad_low_digit", "a ", "invalid byte: U+0020 ' '"},
                    DecodeCase{"bad_digit_before_odd_end", "0g0", "invalid byte: U+0067 'g'"},
                    DecodeCase{"bad_odd_tail", "00x", "invalid byte: U+0078 'x'"},
                    DecodeCase{"non_printable", std::string("0\x01", 2), "invalid byte: U+0001"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::common::utils
