/*
 * Checks the Base64 encoder and decoder against each other and against fixed texts. Known vectors
 * go through both directions, round trips cover many lengths, and a table of short inputs pins
 * down what each mode accepts and which position a refusal reports. A decode result is compared
 * directly with a string, so a refusal fails the comparison even where the expected text is empty.
 */
#include "common/base/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;
using K = Base64Error::Kind;

// RFC 4648 section 10.
const std::vector<std::pair<std::string, std::string>> kVectors = {
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesTheStandardVectors) {
  for (const auto& [plain, enc] : kVectors) {
    EXPECT_EQ(EncodeBase64(plain), enc) << plain;
    std::string bare = enc;
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    // The URL alphabet can share the expected text because no vector contains a character with
    // value 62 or 63, the two where the alphabets differ.
    EXPECT_EQ(EncodeBase64(plain, A::URL, false), bare) << plain;
    const std::vector<uint8_t> bytes(plain.begin(), plain.end());
    // Naming the span type picks the byte overload, which must agree with the string one.
    EXPECT_EQ(EncodeBase64(std::span<const uint8_t>(bytes)), enc) << plain;
  }
}

TEST(Base64, DecodesTheStandardVectorsInEveryForm) {
  for (const auto& [plain, enc] : kVectors) {
    std::string bare = enc;
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    EXPECT_EQ(DecodeBase64(enc, {}), plain) << enc;
    EXPECT_EQ(DecodeBase64(enc, {.canonical = true}), plain) << enc;
    EXPECT_EQ(DecodeBase64(bare, {.alphabet = A::URL, .padding = P::None}), plain) << bare;
    // Ignored padding must give the same bytes whether the "=" are present, as here, or stripped,
    // as on the next line.
    EXPECT_EQ(DecodeBase64(enc, {.alphabet = A::Either, .padding = P::Ignored}), plain) << enc;
    EXPECT_EQ(DecodeBase64(bare, {.alphabet = A::Either, .padding = P::Ignored}), plain) << bare;
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheirLastTwoCharacters) {
  // The bits 11111011 11111111 10111111 regroup as 111110 111111 111110 111111, which is 62, 63,
  // 62, 63.
  const std::string bytes = "\xfb\xff\xbf";  // every sextet 62 or 63
  EXPECT_EQ(EncodeBase64(bytes), "+/+/");
  EXPECT_EQ(EncodeBase64(bytes, A::URL), "-_-_");
  EXPECT_EQ(EncodeBase64(bytes, A::Either), "+/+/");
  EXPECT_EQ(DecodeBase64("+/+/", {}), bytes);
  EXPECT_EQ(DecodeBase64("-_-_", {.alphabet = A::URL}), bytes);
  EXPECT_EQ(DecodeBase64("-/+_", {.alphabet = A::Either}), bytes);
  // A decoder that quietly took both alphabets would pass the checks above, so each alphabet is
  // also given the other's text.
  EXPECT_FALSE(DecodeBase64("-_-_", {}));
  EXPECT_FALSE(DecodeBase64("+/+/", {.alphabet = A::URL}));
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::string bytes;
  // Descending values put bytes with the high bit set at the front, so even the short prefixes
  // exercise the unsigned conversions.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
  // The step is 1 for lengths below 16 and grows after that, so each remainder modulo 3 is met
  // early while long inputs stay few.
  for (size_t n = 0; n <= bytes.size(); n += 1 + n / 16) {
    const std::string part = bytes.substr(0, n);
    for (A a : {A::Std, A::URL}) {
      // Decoding as canonical also proves that the encoder leaves the unused bits of the last
      // group at zero.
      EXPECT_EQ(DecodeBase64(EncodeBase64(part, a), {.alphabet = a, .canonical = true}), part) << n;
      EXPECT_EQ(DecodeBase64(EncodeBase64(part, a, false), {.alphabet = a, .padding = P::None, .canonical = true}),
                part)
          << n;
    }
  }
}

// Each mode's accepted and refused texts; refusals name the byte (or the end) where the text
// stops being Base64 of that mode.
TEST(Base64, ModesAcceptAndRefuse) {
  const Base64Mode strict{};
  // Some rows need this mode to get past the size check made when line breaks are refused. "AQ="
  // under strict would fail as a byte at 2; here it runs to the end with one "=" of two and
  // reports the length, 3.
  const Base64Mode lines{.skipLineBreaks = true};
  const Base64Mode canonical{.canonical = true};
  const Base64Mode raw{.alphabet = A::URL, .padding = P::None};
  const Base64Mode rawCanonical{.alphabet = A::URL, .padding = P::None, .canonical = true};
  const Base64Mode loose{.alphabet = A::Either, .padding = P::Ignored, .canonical = true};
  // Rows are filled by position, so the order of these fields matters. An accepted text can leave
  // out the last two, which are read only for refusals.
  struct Row {
    const char* name;
    Base64Mode mode;
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
    K kind = K::Byte;
    size_t at = 0;
  };
  // A length refusal reports the size of the whole text, skipped characters included: "QUJDR=="
  // under loose has five data characters but gives 7. A stray-bit refusal points at the last data
  // character, so "QUJ=" gives 2 and not the "=" at 3.
  const std::vector<Row> rows = {
      {"empty", strict, "", ""},
      {"padded two", strict, "QQ==", "A"},
      {"padded three", strict, "QUI=", "AB"},
      {"missing padding", strict, "QQ", std::nullopt, K::Length, 2},
      {"short padding", lines, "AQ=", std::nullopt, K::Length, 3},
      {"one character", strict, "Q", std::nullopt, K::Length, 1},
      {"bad character", strict, "A!ID", std::nullopt, K::Byte, 1},
      {"padding after one character", strict, "A===", std::nullopt, K::Byte, 1},
      {"padding only", strict, "====", std::nullopt, K::Byte, 0},
      {"data after padding", strict, "QQ=A", std::nullopt, K::Byte, 3},
      {"padding inside the text", strict, "QQ==QQ==", std::nullopt, K::Byte, 2},
      {"padding inside, line breaks skipped", lines, "AQ==AQID", std::nullopt, K::Byte, 4},
      {"too much padding", lines, "QUI==", std::nullopt, K::Byte, 4},
      {"line breaks refused", strict, "QQ\n==", std::nullopt, K::Byte, 2},
      {"line breaks skipped", lines, "Zm9v\r\nYmFy\n", "foobar"},
      {"line breaks inside padding", lines, "QQ=\n=\n", "A"},
      {"URL characters refused", strict, "_-8=", std::nullopt, K::Byte, 0},
      {"stray bits kept lenient", strict, "QR==", "A"},
      {"stray bits refused", canonical, "QR==", std::nullopt, K::Byte, 1},
      {"stray bits of three refused", canonical, "QUJ=", std::nullopt, K::Byte, 2},
      {"unpadded", raw, "QUI", "AB"},
      {"unpadded refuses padding", raw, "QUI=", std::nullopt, K::Byte, 3},
      {"unpadded 4k+1", raw, "QUJDR", std::nullopt, K::Length, 5},
      {"unpadded standard characters", raw, "+/+/", std::nullopt, K::Byte, 0},
      {"unpadded stray bits lenient", raw, "QR", "A"},
      {"unpadded stray bits refused", rawCanonical, "QR", std::nullopt, K::Byte, 1},
      {"loose skips padding anywhere", loose, "Q=U=I", "AB"},
      {"loose mixes alphabets", loose, "-/+_", "\xfb\xff\xbf"},
      {"loose 4k+1", loose, "QUJDR==", std::nullopt, K::Length, 7},
      {"loose stray bits", loose, "QR", std::nullopt, K::Byte, 1},
      {"loose refuses line breaks", loose, "QQ\n", std::nullopt, K::Byte, 2},
  };
  for (const auto& r : rows) {
    // 999 lies beyond the end of every row's text, so a refusal that left err unwritten would fail
    // the position check.
    Base64Error err{K::Byte, 999};
    const auto got = DecodeBase64(r.in, r.mode, &err);
    EXPECT_EQ(got, r.out) << r.name;
    if (!r.out) {
      EXPECT_EQ(err.kind, r.kind) << r.name;
      EXPECT_EQ(err.at, r.at) << r.name;
    }
  }
}

}  // namespace
}  // namespace lunvo
