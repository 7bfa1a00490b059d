/*
 * Turns PEM text into blocks and back. The decoder moves forward through one shrinking view: it
 * seeks a BEGIN line, reads headers, finds the END line and hands the body to the Base64 wrapper.
 * A candidate that breaks a rule is dropped and the search goes on from the text already reached,
 * so a bad block does not hide a good one after it.
 */
#include "component/tls/pem.h"

#include "common/base/base64.h"

namespace lunvo::component::tls {

namespace {

// The leading line end ties the marker to the start of a line; substr(1) drops it where the view
// itself begins at one.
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
  // For "ab \r\ncd", i is 4, then 3 because of the '\r', and j is 5: the result is "ab" and "cd".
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

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
  return DecodeBase64(text, {.skipLineBreaks = true});
}

std::string Base64Encode(std::string_view bytes) { return EncodeBase64(bytes); }

std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest_out) {
  // Set before the search, so each nullopt return leaves the whole input here.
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
      // The first line without a colon ends the headers and stays in rest, as it may be body or
      // END line. Standard Base64 has no colon, so a body line is not taken for a header.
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
    // For type X the END marker must go on with "X-----", 6 characters; the length check below
    // keeps substr in range.
    const size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    const std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!getLine(rest_of_end_line).first.empty()) continue;

    std::string b64;
    // Base64Decode skips line breaks but not blanks, so spaces and tabs are dropped here.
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
  // 100 bytes make 136 characters, so lines of 64, 64 and 8. Empty input writes no body line, a
  // form PemDecode accepts.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace lunvo::component::tls
