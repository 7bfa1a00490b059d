/*
 * Checks domain text and cuts it into lower-case labels for the trie. SplitInto does the work: it
 * refuses bad text first, looking at the first and last code points for white space, then folds a
 * copy and records views into it. ValidAndSplitDomain wraps it and copies the views into strings,
 * because they would dangle once its local buffer is gone.
 */
#include "component/trie/domain.h"

#include <cstdint>

namespace lunvo::component::trie {

namespace {

// Decodes one UTF-8 code point starting at s[i]; an invalid sequence gives U+FFFD.
char32_t decodeAt(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<uint8_t>(s[i]);
  *len = 1;
  if (b < 0x80) return b;
  // n is the number of continuation bytes. For E3 80 80, n is 2 and the mask 0x0F leaves 3; two
  // shifts by 6 bits give U+3000.
  int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (n < 0 || i + static_cast<size_t>(n) >= s.size()) return 0xFFFD;
  char32_t cp = b & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  *len = static_cast<size_t>(n) + 1;
  return cp;
}

// The start of the last UTF-8 code point of a non-empty text.
size_t lastRuneStart(std::string_view s) {
  size_t i = s.size() - 1;
  // A code point has at most 4 bytes, so stepping back 3 is enough.
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (i > lim && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool edgeIsSpace(std::string_view s) {
  size_t len = 0;
  if (isUnicodeSpace(decodeAt(s, 0, &len))) return true;
  size_t last = lastRuneStart(s);
  return isUnicodeSpace(decodeAt(s, last, &len));
}

}  // namespace

const Error& ErrInvalidDomain() {
  // Never destroyed, so the reference stays valid during static destruction.
  static const Error& e = *new Error(Error::New("invalid domain"));
  return e;
}

namespace detail {

bool SplitInto(std::string_view domain, std::string& buf, std::vector<std::string_view>& out) {
  out.clear();
  if (domain.empty() || domain.back() == '.') return false;
  if (edgeIsSpace(domain)) return false;
  buf.assign(domain);
  for (char& c : buf) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  std::string_view v(buf);
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(v.substr(start));
      break;
    }
    out.push_back(v.substr(start, dot - start));
    start = dot + 1;
  }
  if (out.size() == 1) return !out[0].empty();
  // The first label may be empty: ".example.com" passes, "a..b" does not.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].empty()) return false;
  }
  return true;
}

}  // namespace detail

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  std::string buf;
  std::vector<std::string_view> views;
  if (!detail::SplitInto(domain, buf, views)) return std::nullopt;
  return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace lunvo::component::trie
