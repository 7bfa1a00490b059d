/*
 * Converts between bytes and Base64 text. Decoding runs in one pass: a table gives each
 * character's six bits, an accumulator gathers them, and three bytes go out per full group of
 * four. Padding and a short last group are settled after the loop, so the mode's rules meet in one
 * function. Encoding packs three bytes into 24 bits and cuts them into four characters. The
 * functions share only constant tables.
 */
#include "common/base/base64.h"

#include <array>

namespace lunvo {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The fill with -1 comes first because 0 is the value of 'A', so a zeroed entry would count as
// data. For Either both loops run, which gives '+' and '-' the value 62 and '/' and '_' the value
// 63.
constexpr std::array<int8_t, 256> makeTable(Base64Alphabet a) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  if (a != Base64Alphabet::URL) {
    for (size_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<int8_t>(i);
  }
  if (a != Base64Alphabet::Std) {
    for (size_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kURL[i])] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr auto kStdTable = makeTable(Base64Alphabet::Std);
constexpr auto kURLTable = makeTable(Base64Alphabet::URL);
constexpr auto kEitherTable = makeTable(Base64Alphabet::Either);

const std::array<int8_t, 256>& tableOf(Base64Alphabet a) {
  switch (a) {
    case Base64Alphabet::URL: return kURLTable;
    case Base64Alphabet::Either: return kEitherTable;
    case Base64Alphabet::Std: break;
  }
  return kStdTable;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text, Base64Mode mode, Base64Error* err) {
  auto fail = [&](Base64Error::Kind kind, size_t at) -> std::optional<std::string> {
    if (err) *err = {kind, at};
    return std::nullopt;
  };
  const auto& table = tableOf(mode.alphabet);
  const auto lineBreak = [&](char c) { return mode.skipLineBreaks && (c == '\r' || c == '\n'); };
  std::string out;
  // Three bytes per full group, plus at most two from a short last one: 7 characters reserve 5.
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int have = 0;  // characters of the current group
  size_t last = 0;  // where the last data character stood
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (lineBreak(c)) continue;
    if (c == '=') {
      if (mode.padding == Base64Padding::Ignored) continue;
      if (mode.padding == Base64Padding::None) return fail(Base64Error::Kind::Byte, i);
      // Leaves i on the first "=", which is how the code below tells padding from the end of the
      // text.
      break;
    }
    const int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return fail(Base64Error::Kind::Byte, i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    last = i;
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (i < text.size()) {
    // Padding: "==" after two characters of a group, "=" after three, then only line breaks.
    const size_t need = static_cast<size_t>(4 - have);
    // With have at 2 and i at 2, "QQ==" passes since 2 + 2 is its size, while "QQ==QQ==" fails at
    // byte 2. When line breaks are skipped the size proves nothing, so the loop below finds the
    // offending byte.
    if (have < 2 || (!mode.skipLineBreaks && i + need != text.size())) return fail(Base64Error::Kind::Byte, i);
    size_t pads = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (lineBreak(c)) continue;
      if (c == '=' && pads < need) {
        ++pads;
        continue;
      }
      return fail(Base64Error::Kind::Byte, i);
    }
    if (pads != need) return fail(Base64Error::Kind::Length, text.size());
  } else if (have == 1 || (have > 0 && mode.padding == Base64Padding::Required)) {
    // One leftover character holds six bits, too few for a byte, so it is refused even where
    // padding is optional.
    return fail(Base64Error::Kind::Length, text.size());
  }
  if (have > 0) {
    // Two characters carry 12 bits for one byte, leaving 4; three carry 18 for two bytes, leaving
    // 2. "QR" gives 16 and 17, so its low four bits are 1 and a canonical mode refuses it.
    const uint32_t unused = have == 2 ? acc & 0x0f : acc & 0x03;
    if (mode.canonical && unused != 0) return fail(Base64Error::Kind::Byte, last);
    acc <<= 6 * (4 - have);
    out.push_back(static_cast<char>(acc >> 16));
    if (have == 3) out.push_back(static_cast<char>(acc >> 8));
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes, Base64Alphabet alphabet, bool padded) {
  const std::string_view chars = alphabet == Base64Alphabet::URL ? kURL : kStd;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over its
    // neighbours' bits. Absent bytes stay zero, so the output passes a canonical decode.
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(chars[(n >> 18) & 63]);
    out.push_back(chars[(n >> 12) & 63]);
    if (left > 1) out.push_back(chars[(n >> 6) & 63]);
    else if (padded) out.push_back('=');
    if (left > 2) out.push_back(chars[n & 63]);
    else if (padded) out.push_back('=');
  }
  return out;
}

std::string EncodeBase64(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool padded) {
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), alphabet, padded);
}

std::string EncodeBase64(std::span<const std::byte> bytes, Base64Alphabet alphabet, bool padded) {
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), alphabet, padded);
}

}  // namespace lunvo
