/*
 * Turns bytes into lower-case hex and hex of either case back into bytes. Decoding walks the text
 * in pairs from the left and stops at the first character that HexDigitValue refuses, with
 * invalidByte wording the error.
 */
#include "common/utils/hex.h"

#include <fmt/format.h>

namespace lunvo::common::utils {

namespace {

Error invalidByte(char c) {
  // Where char is signed, a byte from 0x80 up would be negative, so it is made unsigned before the
  // range test and the formatting.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return Error::New(fmt::format("invalid byte: U+{:04X} '{}'", u, c));
  return Error::New(fmt::format("invalid byte: U+{:04X}", u));
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * data.size());
  for (uint8_t b : data) {
    // The high half goes first: 0x5c gives '5', then 'c'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // Writing i + 1 < size leaves an unpaired last character for the check below and copes with
  // empty text, where size - 1 would wrap.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    if (hi < 0) return Fail(invalidByte(text[i]));
    const int lo = HexDigitValue(text[i + 1]);
    if (lo < 0) return Fail(invalidByte(text[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // The leftover character is examined before its lack of a partner is reported: "00x" fails on
    // 'x', while "abc" fails for its odd length.
    if (HexDigitValue(text.back()) < 0) return Fail(invalidByte(text.back()));
    return Fail("odd length hex string");
  }
  return out;
}

}  // namespace lunvo::common::utils
