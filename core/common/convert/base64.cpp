#include <array>

#include "common/convert/convert.h"

namespace lunvo::common::convert {

namespace {

std::array<int8_t, 256> makeTable(Alphabet a) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  const char* chars = a == Alphabet::Std ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                         : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) t[uint8_t(chars[i])] = int8_t(i);
  return t;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text, Alphabet alphabet, bool padded) {
  static const auto stdTable = makeTable(Alphabet::Std);
  static const auto urlTable = makeTable(Alphabet::URL);
  const auto& table = alphabet == Alphabet::Std ? stdTable : urlTable;
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  size_t dataLen = clean.size();
  if (padded) {
    if (clean.size() % 4 != 0) return Fail("illegal base64 data: length");
    size_t pads = 0;
    while (pads < 2 && dataLen > 0 && clean[dataLen - 1] == '=') {
      --dataLen;
      ++pads;
    }
  } else if (clean.size() % 4 == 1) {
    return Fail("illegal base64 data: length");
  }
  std::string out;
  out.reserve(dataLen * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < dataLen; ++i) {
    const int8_t v = table[uint8_t(clean[i])];
    if (v < 0) return Failf("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  if (dataLen % 4 == 1) return Fail("illegal base64 data: length");
  if (padded && clean.size() - dataLen != (4 - dataLen % 4) % 4) return Fail("illegal base64 data: padding");
  return out;
}

Result<std::string> TryDecodeBase64(std::string_view text) {
  size_t len = 0;
  for (char c : text) len += (c != '\r' && c != '\n');
  const bool padded = len % 4 == 0;
  for (Alphabet a : {Alphabet::Std, Alphabet::URL}) {
    if (auto r = DecodeBase64(text, a, padded)) return r;
  }
  return Fail("invalid base64-encoded string");
}

Result<std::string> tryDecodeBase64(std::string_view text) {
  if (auto r = DecodeBase64(text, Alphabet::Std, false)) return r;
  return DecodeBase64(text, Alphabet::Std, true);
}

std::string urlSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace lunvo::common::convert
