#include "component/tls/pem.h"

#include <array>

namespace lunvo::component::tls {

namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// One line without its end ("\n" or "\r\n") and trailing blanks, and the text after it.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t j;
  if (i == std::string_view::npos) {
    i = j = data.size();
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {trimRight(data.substr(0, i)), data.substr(j)};
}

constexpr std::array<int8_t, 256> kDecodeTable = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and only at its end.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad) return std::nullopt;
      v[k] = kDecodeTable[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[n & 63] : '=');
  }
  return out;
}

std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest_out) {
  if (rest_out) *rest_out = data;
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      return std::nullopt;
    }
    auto [type_line, after_type] = getLine(rest);
    rest = after_type;
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PemBlock block;
    block.Type = std::string(type_line);
    for (;;) {
      if (rest.empty()) return std::nullopt;
      auto [line, next] = getLine(rest);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.Headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      rest = next;
    }

    size_t end_index, end_trailer_index;
    if (block.Headers.empty() && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      end_trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = rest.substr(end_trailer_index);
    const size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    const std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!getLine(rest_of_end_line).first.empty()) continue;

    std::string b64;
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t') b64.push_back(c);
    }
    auto bytes = Base64Decode(b64);
    if (!bytes) continue;
    block.Bytes = std::move(*bytes);
    // The END line may directly follow the type line when the block is empty, hence the -1.
    if (rest_out) *rest_out = getLine(rest.substr(end_index + kEnd.size() - 1)).second;
    return block;
  }
}

std::string PemEncode(std::string_view type, std::string_view bytes) {
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  const std::string b64 = Base64Encode(bytes);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace lunvo::component::tls
