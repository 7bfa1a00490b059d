/*
 * Turns the text of numbers, Base64 and names into values or comparisons, prints reals back as
 * text, and prepares input for quoting in error messages. Integers share one unsigned parser, with
 * the sign and the signed limits handled around it; reals are matched against a grammar first and
 * only then handed to strtof_l or strtod_l. A failed number parse fills a ParseError whose message
 * goes through QuoteText, which calls ClipScalar, which calls MaskURLCredentials, so masking runs
 * before shortening and escaping. The only shared state is two locale handles, each created on
 * first use and kept.
 */
#include "common/structure/literal.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include "common/base/base64.h"
#include "common/base/strings.h"
#include "common/structure/structure.h"

namespace lunvo::common::structure::detail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f'); }

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // AsciiLower is applied to capitals only, so punctuation and bytes of multi-byte characters
    // are compared exactly as they stand.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? AsciiLower(a[i]) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? AsciiLower(b[i]) : b[i];
    if (x != y) return false;
  }
  return true;
}

// "_" may only separate digits (a base prefix counts as a digit), as in the literals of the
// configuration language the profiles come from.
bool underscoreOK(std::string_view s) {
  // Holds the class of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore is accepted only after '0', and
  // only a digit may follow it, so "1_000" passes while "1__0", "_1" and "1._5" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = AsciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && isHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end has no digit after it, so "1_" is refused here.
  return saw != '_';
}

std::string syntaxMessage(std::string_view text) { return "parsing " + QuoteText(text) + ": invalid syntax"; }

int digitValue(char c) {
  if (isDigit(c)) return c - '0';
  if (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z') return AsciiLower(c) - 'a' + 10;
  // 99 is above every base used here, so the caller's check of digit against base also rejects
  // characters that are no digits at all.
  return 99;
}

// Unsigned digits after any sign; s0 is the whole literal for messages.
std::optional<std::uint64_t> parseUnsigned(std::string_view s, std::string_view s0, int bits, ParseError& err) {
  if (s.empty()) {
    err.message = syntaxMessage(s0);
    return std::nullopt;
  }
  const std::string_view digits_start = s;
  unsigned base = 10;
  // A prefix needs at least one character after it. A bare "0x" therefore lands in the octal
  // branch, where 'x' counts as 33 and is a syntax error. A lone "0" also lands there, leaves no
  // digits to loop over and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && AsciiLower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && AsciiLower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && AsciiLower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width takes its maximum from
  // numeric_limits. For 8 bits the result is 256 - 1 = 255.
  const std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits; in base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= static_cast<int>(base)) {
      err.message = syntaxMessage(s0);
      return std::nullopt;
    }
    const std::uint64_t next = n * base + static_cast<std::uint64_t>(d);
    // Three separate overflows: the product wraps, adding the digit wraps, or the value exceeds
    // the requested width. For 18446744073709551616, n is 1844674407370955161 before the last
    // digit, just under the cutoff; the product ends in 610 and adding 6 wraps to 0, which the
    // second test catches.
    if (n >= cutoff || next < n * base || next > max) {
      err.message = RangeMessage(s0);
      err.out_of_range = true;
      return std::nullopt;
    }
    n = next;
  }
  // The loop skips underscores wherever they stand, so their placement is checked here, on the
  // text that still has its base prefix: "0x_1b" is valid only because the prefix counts as a
  // digit.
  if (underscores && !underscoreOK(digits_start)) {
    err.message = syntaxMessage(s0);
    return std::nullopt;
  }
  return n;
}

// The grammar of a real literal; returns the literal without "_" for strtod, or nothing.
std::optional<std::string> realLiteral(std::string_view s) {
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  if (equalsIgnoreAsciiCase(rest, "inf") || equalsIgnoreAsciiCase(rest, "infinity")) {
    // Keeps the sign and shortens "infinity" to "inf", so "-Infinity" becomes "-inf".
    return std::string(s.substr(0, s.size() - rest.size())) + "inf";
  }
  // Only an unsigned nan is accepted: "+nan" falls through to the digit scan, finds no digit and
  // is refused.
  if (rest.size() == s.size() && equalsIgnoreAsciiCase(rest, "nan")) return std::string("nan");
  const bool hex = rest.size() >= 2 && rest[0] == '0' && AsciiLower(rest[1]) == 'x';
  std::size_t i = hex ? 2 : 0;
  bool digits = false, dot = false, underscores = false;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else if (hex ? isHexDigit(c) : isDigit(c)) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  // In a hexadecimal literal 'e' is a digit already taken by the mantissa loop, so the exponent is
  // marked by 'p' instead.
  if (i < rest.size() && AsciiLower(rest[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    bool exp_digits = false;
    for (; i < rest.size() && (isDigit(rest[i]) || rest[i] == '_'); ++i) {
      if (rest[i] == '_') {
        underscores = true;
      } else {
        exp_digits = true;
      }
    }
    if (!exp_digits) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs a p exponent
  }
  // The whole text must be used up; "1.5 " stops at the space and is refused.
  if (i != rest.size()) return std::nullopt;
  if (underscores && !underscoreOK(s)) return std::nullopt;
  std::string out;
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

locale_t cLocale() {
  // Fixes "." as the decimal point whatever locale the process has set. A function-local static is
  // initialised once even when threads race for it.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

locale_t utf8Locale() {
  // newlocale returns a null handle if the system lacks this locale; runesFold tests for that.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Next code point of UTF-8 text; an invalid byte reads as U+FFFD and consumes one byte.
char32_t nextRune(std::string_view s, std::size_t& i) {
  // The caller must ensure i < s.size(), since the first byte is read without a check.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 && b0 < 0xF8 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 89, 0xC3 gives 3, and (3 << 6) | 9 is 0xC9, É.
  char32_t r = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  i += len;
  return r;
}

bool runesFold(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) {
    auto fold = [](char32_t r) { return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r; };
    return fold(a) == fold(b);
  }
  const locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  // Both directions are tried, because two characters can share one case form and differ in the
  // other. KELVIN SIGN against "k" also comes here, as only one of the two is ASCII.
  return towlower_l(a, loc) == towlower_l(b, loc) || towupper_l(a, loc) == towupper_l(b, loc);
}

}  // namespace

std::optional<std::uint64_t> ParseUint(std::string_view text, int bits, ParseError& err) {
  return parseUnsigned(text, text, bits, err);
}

std::optional<std::int64_t> ParseInt(std::string_view text, int bits, ParseError& err) {
  if (text.empty()) {
    err.message = syntaxMessage(text);
    return std::nullopt;
  }
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto un = parseUnsigned(s, text, bits, err);
  if (!un) return std::nullopt;  // the message already quotes the whole literal
  // The magnitude limit for a negative number is one higher than for a positive one. At 8 bits the
  // cutoff is 128, so "-128" is accepted and "128" is out of range. bits must be from 1 to 64 for
  // the shift to be defined.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if ((!neg && *un >= cutoff) || (neg && *un > cutoff)) {
    err.message = RangeMessage(text);
    err.out_of_range = true;
    return std::nullopt;
  }
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value, whose magnitude
  // has no positive int64_t.
  return neg ? static_cast<std::int64_t>(0 - *un) : static_cast<std::int64_t>(*un);
}

std::optional<double> ParseFloat(std::string_view text, int bits, ParseError& err) {
  const std::optional<std::string> literal = realLiteral(text);
  if (!literal) {
    err.message = syntaxMessage(text);
    return std::nullopt;
  }
  // The strto functions set errno on a range error but do not clear it on success, so an older
  // ERANGE must be removed first.
  errno = 0;
  char* end = nullptr;
  double v;
  bool overflow;
  if (bits == 32) {
    // Rounds straight to float; going through double could round twice and give a neighbouring
    // value.
    const float f = strtof_l(literal->c_str(), &end, cLocale());
    overflow = errno == ERANGE && std::isinf(f);
    v = f;
  } else {
    v = strtod_l(literal->c_str(), &end, cLocale());
    // Both conditions are needed. A written "inf" is infinite without ERANGE and is valid, while
    // "1e-400" may set ERANGE but becomes 0 and is accepted.
    overflow = errno == ERANGE && std::isinf(v);
  }
  if (end != literal->c_str() + literal->size()) {
    err.message = syntaxMessage(text);
    return std::nullopt;
  }
  if (overflow) {
    err.message = RangeMessage(text);
    err.out_of_range = true;
    return std::nullopt;
  }
  return v;
}

std::string RangeMessage(std::string_view value_text) {
  return "parsing " + QuoteText(value_text) + ": value out of range";
}

std::string QuoteText(std::string_view whole) {
  // Clipping comes before escaping, so the length limit counts characters of the input and no
  // escape sequence is cut in half.
  const std::string text = ClipScalar(whole);
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text and the ellipsis from ClipScalar
      // intact.
      out += c;
    }
  }
  return out + "\"";
}

std::string FormatFloatE(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument to_chars writes the shortest digits that read back to the same
  // value, with at least two exponent digits; that always fits in 64 bytes.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, res.ptr);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const bool neg = !mantissa.empty() && mantissa[0] == '-';
  if (neg) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // atoi needs a terminated string, hence the copy; it accepts the leading sign, so "+02" gives 2.
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    // The sign is already in out, so it is left off the scientific text.
    out += std::string(sci.substr(neg ? 1 : 0));
    return out;
  }
  // 0.0001 is "1e-04": exponent -4 puts three zeros between the point and the digit.
  if (exp < 0) return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  // For -300.5 the digits are "3005" and the exponent is 2, so three of them go before the point.
  // For 100000 the only digit is "1", and five zeros fill the six places.
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0');
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

bool DecodeBase64(std::string_view text, std::string& out, std::string& err) {
  Base64Error at;
  auto bytes = lunvo::DecodeBase64(text, {.skipLineBreaks = true}, &at);
  if (!bytes) {
    out.clear();
    err = fmt::format("illegal base64 data at input byte {}", at.at);
    return false;
  }
  out = std::move(*bytes);
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // The two calls advance different indexes, so the order in which the arguments are evaluated
    // does not matter.
    if (!runesFold(nextRune(a, i), nextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace lunvo::common::structure::detail

namespace lunvo::common::structure {

namespace {

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Where the authority and user information of a URL in running text can end.
bool urlStop(char c) {
  // "/" is not a stop, so an "@" after a slash still counts and everything before the last one is
  // masked.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '?' || c == '#' ||
         c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}
// The value of a character of either Base64 alphabet, -1 for any other.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Base64 text (either alphabet, padded or not, cut anywhere) that decodes to readable text
// holding ":", as the body of a whole-Base64 share link does.
bool base64OfCredentials(std::string_view b64) {
  uint32_t acc = 0;
  int bits = 0;
  size_t bytes = 0;
  bool colon = false;
  for (char c : b64) {
    const int v = base64Value(c);
    if (v < 0) continue;  // padding
    // Old bits fall off the top of acc harmlessly, since at most 12 low bits are still in use.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits < 8) continue;
    bits -= 8;
    const auto b = static_cast<unsigned char>((acc >> bits) & 0xFF);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) return false;
    colon = colon || b == ':';
    ++bytes;
  }
  // Twelve bytes are what 16 characters without padding decode to, matching kMinBase64 in the
  // caller.
  return colon && bytes >= 12;
}

}  // namespace

std::string MaskURLCredentials(std::string_view text) {
  constexpr size_t kMinBase64 = 16;
  std::string out;
  // Everything before copied is already in out or replaced by a mask; from is where the next "://"
  // is searched.
  size_t copied = 0;
  size_t from = 0;
  for (size_t sep; (sep = text.find("://", from)) != std::string_view::npos;) {
    size_t scheme = sep;
    while (scheme > 0 && schemeChar(text[scheme - 1])) --scheme;
    while (scheme < sep && !letter(text[scheme])) ++scheme;
    const size_t start = sep + 3;
    from = start;
    if (scheme == sep) continue;
    size_t end = start;
    while (end < text.size() && !urlStop(text[end])) ++end;
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      if (at > 0) {
        out.append(text, copied, start - copied);
        out += "***";
        copied = start + at;
      }
      from = start + at + 1;
      continue;
    }
    size_t b64 = start;
    while (b64 < end && (base64Value(text[b64]) >= 0 || text[b64] == '=')) ++b64;
    if (b64 - start >= kMinBase64 && base64OfCredentials(text.substr(start, b64 - start))) {
      out.append(text, copied, start - copied);
      out += "***";
      copied = from = b64;
    }
  }
  out.append(text, copied, std::string_view::npos);
  return out;
}

std::string ClipScalar(std::string_view whole) {
  // Masking has to come before cutting: a cut could remove the "@" that marks the credentials and
  // leave them in the shortened text.
  const std::string masked = MaskURLCredentials(whole);
  const std::string_view text = masked;
  constexpr size_t kQuoted = 32;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the start of the 33rd character, so text of exactly 32 characters is returned
    // whole and no character is split.
    if (chars == kQuoted) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

}  // namespace lunvo::common::structure
