/*
 * Decodes percent escapes in one pass from left to right. Decoded bytes are not scanned again, so
 * "%2541" gives "%41".
 */
#include "common/base/percent.h"

#include <algorithm>

namespace lunvo {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, PercentMode mode, PercentError* err) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text; otherwise -1 marks the escape as bad.
      const int h = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int l = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
      if (!mode.keepBadEscapes) {
        // Reports where the bad escape starts and its length, cut at the end: for "ab%4" that is 2
        // and 2.
        if (err) *err = {i, std::min<size_t>(3, text.size() - i)};
        return std::nullopt;
      }
      out.push_back(c);
    } else if (c == '+' && mode.plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace lunvo
