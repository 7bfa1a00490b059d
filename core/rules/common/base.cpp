/*
 * Maps and compares the letter case of UTF-8 text one code point at a time, without depending on
 * the process locale. Both mapCase and EqualFold step through text with decode, which moves the
 * index forward on every call, even over bad bytes, so their loops end on any input. Bytes that do
 * not decode are copied or compared as they are.
 */
#include "rules/common/base.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <optional>

namespace lunvo::rules::common {

const Error& ErrPayload() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed.
  static const Error& e = *new Error(Error::New("payloadRule error"));
  return e;
}

namespace {

// The C library's case tables for Unicode, independent of the process locale.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

// Decodes one code point at s[i]; nullopt for an invalid sequence (one byte is then consumed).
std::optional<char32_t> decode(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes. C3 89
  // gives 3, then (3 << 6) | 9 = 0xC9.
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is skipped, since the byte that broke the sequence may start a valid
      // one.
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Smallest code point for each length, indexed by that length; it rejects overlong forms such as
  // C0 80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (auto l = utf8Locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
  return c;
}
char32_t upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (auto l = utf8Locale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l));
  return c;
}

template <typename F>
std::string mapCase(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    auto cp = decode(s, i);
    if (!cp) {
      out.append(s.substr(start, i - start));
      continue;
    }
    encode(out, f(*cp));
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return mapCase(s, lower); }
std::string ToUpper(std::string_view s) { return mapCase(s, upper); }

// Walks both texts in step without building mapped copies.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t si = i, sj = j;
    auto ca = decode(a, i);
    auto cb = decode(b, j);
    if (!ca || !cb) {
      if (a.substr(si, i - si) != b.substr(sj, j - sj)) return false;
      continue;
    }
    if (*ca == *cb) continue;
    // Either mapping may match: "ς" and "σ" differ in lower case but share the capital "Σ".
    if (lower(*ca) != lower(*cb) && upper(*ca) != upper(*cb)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace lunvo::rules::common
