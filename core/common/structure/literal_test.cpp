/*
 * Pins the results and error texts of the literal codecs. Integers, reals and Base64 run through
 * tables whose rows give the input and the expected value or failure, and each check prints the
 * input so that a failing row can be found. Formatting and case folding are checked call by call.
 * Every row starts with fresh output and error objects, so a message cannot carry over from one
 * row to the next.
 */
#include "common/structure/literal.h"

#include <cmath>

#include <gtest/gtest.h>

namespace lunvo::common::structure::detail {
namespace {

struct IntCase {
  std::string_view text;
  int bits;
  bool is_signed;
  // Signed and unsigned results share this type, so the largest 64-bit unsigned value appears as
  // -1. An empty optional means the parse must fail.
  std::optional<std::int64_t> value;
  std::string_view error;
};

TEST(ParseIntTest, LiteralsAtWidth) {
  // The rows sit on the edges of each width and of the syntax. "0443" is octal, 4 * 64 + 4 * 8 + 3
  // = 291, while "0x1BB" is 256 + 176 + 11 = 443. "08" fails because 8 is no octal digit, and "-1"
  // fails as syntax in the unsigned parser, which takes no sign.
  const IntCase cases[] = {
      {"443", 16, false, 443, ""},
      {"0x1BB", 16, false, 443, ""},
      {"0X_1b_b", 16, false, 443, ""},
      {"0443", 16, false, 291, ""},
      {"0", 8, false, 0, ""},
      {"0b1111_1111", 8, false, 255, ""},
      {"256", 8, false, std::nullopt, "parsing \"256\": value out of range"},
      {"70000", 16, false, std::nullopt, "parsing \"70000\": value out of range"},
      {"-1", 16, false, std::nullopt, "parsing \"-1\": invalid syntax"},
      {"18446744073709551615", 64, false, static_cast<std::int64_t>(-1), ""},
      {"18446744073709551616", 64, false, std::nullopt, "parsing \"18446744073709551616\": value out of range"},
      {"-128", 8, true, -128, ""},
      {"+127", 8, true, 127, ""},
      {"128", 8, true, std::nullopt, "parsing \"128\": value out of range"},
      {"-129", 8, true, std::nullopt, "parsing \"-129\": value out of range"},
      {"-9223372036854775808", 64, true, INT64_MIN, ""},
      {"9223372036854775808", 64, true, std::nullopt, "parsing \"9223372036854775808\": value out of range"},
      {"1__0", 32, true, std::nullopt, "parsing \"1__0\": invalid syntax"},
      {"_1", 32, true, std::nullopt, "parsing \"_1\": invalid syntax"},
      {"1_", 32, true, std::nullopt, "parsing \"1_\": invalid syntax"},
      {"08", 32, true, std::nullopt, "parsing \"08\": invalid syntax"},
      {"0x", 32, true, std::nullopt, "parsing \"0x\": invalid syntax"},
      {"", 32, true, std::nullopt, "parsing \"\": invalid syntax"},
      {"-", 32, true, std::nullopt, "parsing \"-\": invalid syntax"},
      {"12a", 32, true, std::nullopt, "parsing \"12a\": invalid syntax"},
      {"a\"b", 32, true, std::nullopt, "parsing \"a\\\"b\": invalid syntax"},
  };
  for (const IntCase& c : cases) {
    ParseError err;
    std::optional<std::int64_t> got;
    if (c.is_signed) {
      got = ParseInt(c.text, c.bits, err);
    } else if (auto u = ParseUint(c.text, c.bits, err)) {
      got = static_cast<std::int64_t>(*u);
    }
    EXPECT_EQ(got, c.value) << c.text;
    EXPECT_EQ(err.message, c.error) << c.text;
    // Ties the flag to the message, so one cannot change without the other.
    EXPECT_EQ(err.out_of_range, err.message.ends_with("out of range")) << c.text;
  }
}

TEST(ParseFloatTest, LiteralsAtWidth) {
  struct Case {
    std::string_view text;
    int bits;
    std::optional<double> value;
  } cases[] = {
      {"1.5", 64, 1.5},      {"-2.5e3", 64, -2500},  {".25", 64, 0.25},     {"1_000.5", 64, 1000.5},
      {"0x1.8p1", 64, 3},    {"0x1p-2", 64, 0.25},   {"Inf", 64, HUGE_VAL}, {"-infinity", 64, -HUGE_VAL},
      {"1e-400", 64, 0},     {"0.1", 32, 0.1f},      {"0x1.8", 64, {}},     {"1e", 64, {}},
      {"1e400", 64, {}},     {"1e39", 32, {}},       {"+nan", 64, {}},      {"1._5", 64, {}},
      {"abc", 64, {}},       {"", 64, {}},           {"1.5 ", 64, {}},      {"infin", 64, {}},
  };
  for (const auto& c : cases) {
    ParseError err;
    const auto got = ParseFloat(c.text, c.bits, err);
    EXPECT_EQ(got, c.value) << c.text << " " << err.message;
    if (!c.value) {
      EXPECT_FALSE(err.message.empty()) << c.text;
    }
  }
  ParseError err;
  // NaN is unequal to itself, so it cannot be a row in the table compared with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN", 64, err)));
  EXPECT_FALSE(ParseFloat("1e39", 32, err));
  EXPECT_EQ(err.message, "parsing \"1e39\": value out of range");
}

TEST(FormatFloatTest, ExponentAndDefaultForms) {
  EXPECT_EQ(FormatFloatE(1.5), "1.5E+00");
  EXPECT_EQ(FormatFloatE(1000000), "1E+06");
  EXPECT_EQ(FormatFloatE(0.25), "2.5E-01");
  EXPECT_EQ(FormatFloatE(-123.456), "-1.23456E+02");
  EXPECT_EQ(FormatFloatE(1e-300), "1E-300");
  EXPECT_EQ(FormatFloatE(HUGE_VAL), "+Inf");
  EXPECT_EQ(FormatFloatE(NAN), "NaN");
  // The rows on both sides of the limits matter most here: 100000 has exponent 5 and stays plain,
  // 1e6 switches to the exponent form, and 0.0001 is the smallest power of ten still written
  // plainly.
  EXPECT_EQ(FormatFloatG(1.5), "1.5");
  EXPECT_EQ(FormatFloatG(100000), "100000");
  EXPECT_EQ(FormatFloatG(1e6), "1e+06");
  EXPECT_EQ(FormatFloatG(1234567), "1.234567e+06");
  EXPECT_EQ(FormatFloatG(0.0001), "0.0001");
  EXPECT_EQ(FormatFloatG(0.00001), "1e-05");
  EXPECT_EQ(FormatFloatG(-300.5), "-300.5");
  EXPECT_EQ(FormatFloatG(0), "0");
}

TEST(Base64Test, StandardWithPadding) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
    std::string_view error;
  } cases[] = {
      {"AQID", std::string("\x01\x02\x03"), ""},
      {"AQ==", std::string("\x01"), ""},
      {"AQI=", std::string("\x01\x02"), ""},
      {"", std::string(), ""},
      {"AQ\nID", std::string("\x01\x02\x03"), ""},
      {"AQI", {}, "illegal base64 data at input byte 3"},
      {"A!ID", {}, "illegal base64 data at input byte 1"},
      {"AQ=", {}, "illegal base64 data at input byte 3"},
      {"A===", {}, "illegal base64 data at input byte 1"},
      {"AQ==AQID", {}, "illegal base64 data at input byte 4"},
      {"_-8=", {}, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    const bool ok = DecodeBase64(c.text, out, err);
    EXPECT_EQ(ok, c.bytes.has_value()) << c.text;
    if (c.bytes) {
      EXPECT_EQ(out, *c.bytes) << c.text;
    }
    // Also compared on success, where DecodeBase64 must leave err untouched and therefore empty.
    EXPECT_EQ(err, c.error) << c.text;
  }
}

TEST(EqualFoldTest, SimpleCaseFolding) {
  EXPECT_TRUE(EqualFold("Skip-Cert-Verify", "skip-cert-verify"));
  EXPECT_TRUE(EqualFold("PORT", "port"));
  EXPECT_FALSE(EqualFold("port", "ports"));
  EXPECT_FALSE(EqualFold("a-b", "a_b"));
  EXPECT_FALSE(EqualFold("[", "{"));  // '[' | 0x20 == '{': not letters
  // This and the next check need the C.UTF-8 locale on the machine; without it, non-ASCII
  // characters match only when identical.
  EXPECT_TRUE(EqualFold("\xC3\x89TAT", "\xC3\xA9tat"));  // ÉTAT / état
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "k"));            // KELVIN SIGN folds to k
  EXPECT_FALSE(EqualFold("\xC3\xA9", "e"));
}

}  // namespace
}  // namespace lunvo::common::structure::detail
