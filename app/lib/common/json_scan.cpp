/*
 * Builds a JSON document in one forward pass over the text. parseLight starts readValue at depth
 * 0; it picks a reader by the next character and recurses through readObject and readArray. They
 * share one Scanner by reference, so each reader goes on where the last one stopped. A false at
 * any level ends the whole attempt: nothing rewinds, and the partly built value is dropped.
 * parseFast then gives the untouched text to parse, which starts again from the first byte.
 */
#include "common/json_scan.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace lunvo::app::json {
namespace {

// Just the four characters JSON counts as white space; std::isspace would also let form feed and
// vertical tab through.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Holds two pointers into the caller's text and copies none of it, so that text must outlive the
// scanner. m_p never passes m_end, and the view need not end in a NUL, so the end is tested before
// a byte is read.
class Scanner {
public:
  explicit Scanner(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

  void skipSpace() {
    while (m_p != m_end && isSpace(*m_p)) { ++m_p; }
  }
  bool atEnd() const { return m_p == m_end; }
  bool consume(char c) {
    if (m_p == m_end || *m_p != c) { return false; }
    ++m_p;
    return true;
  }
  // The length test comes first, so the compared view cannot run past the end. What follows the
  // word is not looked at: "nulls" matches "null" here, and the leftover "s" fails later in the
  // caller.
  bool consumeWord(std::string_view w) {
    if (static_cast<std::size_t>(m_end - m_p) < w.size() || std::string_view(m_p, w.size()) != w) { return false; }
    m_p += w.size();
    return true;
  }
  // A NUL byte in the text looks the same as the end here; neither starts a value, so the callers
  // refuse both. atEnd tells them apart.
  char peek() const { return m_p == m_end ? '\0' : *m_p; }

  // After the opening quote: decodes up to and including the closing quote. False on anything
  // the JSON grammar rejects (control characters, bad escapes, lone surrogates, bad UTF-8).
  bool readString(std::string& out) {
    out.clear();
    for (;;) {
      const char* run = m_p;
      // plainWord reads eight bytes, so eight must remain. A run of 19 plain bytes goes as two
      // words and then three single steps; the byte loop finds the exact stop.
      while (m_end - m_p >= 8 && plainWord(m_p)) { m_p += 8; }
      while (m_p != m_end && plain(static_cast<unsigned char>(*m_p))) { ++m_p; }
      out.append(run, static_cast<std::size_t>(m_p - run));
      if (m_p == m_end) { return false; }
      auto c = static_cast<unsigned char>(*m_p);
      if (c == '"') {
        ++m_p;
        return true;
      }
      if (c == '\\') {
        ++m_p;
        if (!readEscape(out)) { return false; }
        continue;
      }
      // A quote and a backslash are already handled, so what is left is a control character or a
      // byte from 0x80 up, which must begin a UTF-8 sequence.
      if (c < 0x20) { return false; }
      if (!readUtf8(out)) { return false; }
    }
  }

private:
  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // Eight bytes at once: true when none is a quote, a backslash, a control character or
  // outside ASCII (the usual zero-byte tests, exact for "is there any such byte").
  static bool plainWord(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    std::uint64_t w;
    // p can have any alignment; memcpy makes the load valid, and byte order does not matter for a
    // yes-or-no answer.
    std::memcpy(&w, p, sizeof w);
    auto hasZero = [&](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
    // Subtracting 0x20 from a smaller byte borrows and sets its high bit: 0x1F gives 0xFF, 0x20
    // gives 0x00. A borrow can wrongly mark a higher byte, but only when a lower one is a true
    // hit, so the overall answer holds.
    bool below20 = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
    return !(w & kHighs) && !below20 && !hasZero(w ^ (kOnes * '"')) && !hasZero(w ^ (kOnes * '\\'));
  }

  bool readHex4(std::uint32_t& v) {
    if (m_end - m_p < 4) { return false; }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *m_p++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Called with m_p just past the backslash.
  bool readEscape(std::string& out) {
    if (m_p == m_end) { return false; }
    char e = *m_p++;
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp = 0;
    if (!readHex4(cp)) { return false; }
    // A low surrogate is valid only as the second half of a pair, so one met first is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) { return false; }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!consume('\\') || !consume('u') || !readHex4(low) || low < 0xDC00 || low > 0xDFFF) { return false; }
      // Each half carries ten bits. For d83d and de00: 0x3D << 10 is 0xF400, the low part is
      // 0x200, and with 0x10000 the sum is 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, cp);
    return true;
  }

  // Splits the code point into six-bit groups, highest first. 0xE9 becomes C3 A9. readEscape has
  // already ruled out surrogates, and a pair cannot exceed 0x10FFFF, so four bytes are enough.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates, at most
  // U+10FFFF), copied as it stands.
  bool readUtf8(std::string& out) {
    auto b0 = static_cast<unsigned char>(*m_p);
    int extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      // The second byte's range narrows for four lead bytes: after E0 and F0 a lower one would be
      // an overlong form, after ED a higher one would be a surrogate, and after F4 it would pass
      // U+10FFFF.
      if (b0 == 0xE0) { lo = 0xA0; }
      if (b0 == 0xED) { hi = 0x9F; }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      if (b0 == 0xF0) { lo = 0x90; }
      if (b0 == 0xF4) { hi = 0x8F; }
    } else {
      return false;
    }
    // Must come before the loop, which reads up to m_p[extra].
    if (m_end - m_p < extra + 1) { return false; }
    for (int i = 1; i <= extra; ++i) {
      auto b = static_cast<unsigned char>(m_p[i]);
      unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
      if (b < l || b > h) { return false; }
    }
    out.append(m_p, static_cast<std::size_t>(extra + 1));
    m_p += extra + 1;
    return true;
  }

  const char* m_p;
  const char* m_end;
};

// Values nest at most this deep here; deeper text goes to the full parser, which keeps its own stack.
constexpr int kMaxDepth = 64;

// Non-negative integers read as unsigned and negative ones as signed, as the full parser reads
// them; a fraction, an exponent or a value out of range is left to it.
bool readInteger(Scanner& s, Json& value) {
  bool negative = s.consume('-');
  char first = s.peek();
  // Also the end of the road for text that starts no known value, such as a stray bracket or the
  // end of input.
  if (first < '0' || first > '9') { return false; }
  std::uint64_t magnitude = 0;
  if (first == '0') {
    s.consume('0');
  } else {
    while (s.peek() >= '0' && s.peek() <= '9') {
      auto digit = static_cast<std::uint64_t>(s.peek() - '0');
      // Tests before multiplying, as unsigned overflow would wrap silently. With
      // 1844674407370955161 read so far, a 5 still fits and a 6 does not.
      if (magnitude > (UINT64_MAX - digit) / 10) { return false; }
      magnitude = magnitude * 10 + digit;
      s.consume(s.peek());
    }
  }
  char next = s.peek();
  // A digit can only follow here after a leading zero, so this is what refuses "01".
  if (next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9')) { return false; }
  if (!negative) {
    value = magnitude;
    return true;
  }
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMinMagnitude) { return false; }
  // 2^63 has no positive int64 form to negate, so the smallest value is given directly. "-0"
  // becomes a signed 0.
  value = magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return true;
}

// Declared ahead because it and the two container readers call each other.
bool readValue(Scanner& s, Json& value, int depth);

bool readObject(Scanner& s, Json& obj, int depth) {
  obj = Json::object();
  // Records carry up to a few dozen members; one allocation instead of a doubling series.
  obj.get_ref<Json::object_t&>().reserve(16);
  s.skipSpace();
  if (s.consume('}')) { return true; }
  std::string key;
  for (;;) {
    s.skipSpace();
    if (!s.consume('"') || !s.readString(key)) { return false; }
    s.skipSpace();
    if (!s.consume(':')) { return false; }
    Json value;
    if (!readValue(s, value, depth)) { return false; }
    // Finds or adds the key, so a repeated one overwrites the value in its first place.
    obj[key] = std::move(value);
    s.skipSpace();
    // The next round insists on a quote, which is why a comma before the closing brace fails.
    if (s.consume(',')) { continue; }
    return s.consume('}');
  }
}

bool readArray(Scanner& s, Json& arr, int depth) {
  arr = Json::array();
  s.skipSpace();
  if (s.consume(']')) { return true; }
  for (;;) {
    Json value;
    if (!readValue(s, value, depth)) { return false; }
    arr.push_back(std::move(value));
    s.skipSpace();
    if (s.consume(',')) { continue; }
    return s.consume(']');
  }
}

bool readValue(Scanner& s, Json& value, int depth) {
  s.skipSpace();
  switch (s.peek()) {
    case '"': {
      s.consume('"');
      std::string text;
      if (!s.readString(text)) { return false; }
      value = std::move(text);
      return true;
    }
    case '{':
      s.consume('{');
      // depth counts the containers already open. The 64th nested one opens at depth 63 and is
      // read; the 65th is refused, which bounds the recursion on the call stack.
      return depth < kMaxDepth && readObject(s, value, depth + 1);
    case '[':
      s.consume('[');
      return depth < kMaxDepth && readArray(s, value, depth + 1);
    case 't':
      value = true;
      return s.consumeWord("true");
    case 'f':
      value = false;
      return s.consumeWord("false");
    case 'n':
      value = nullptr;
      return s.consumeWord("null");
    default:
      return readInteger(s, value);
  }
}

}  // namespace

std::optional<Json> parseLight(std::string_view text) {
  Scanner s(text);
  Json value;
  if (!readValue(s, value, 0)) { return std::nullopt; }
  s.skipSpace();
  // One value must use up the whole text, so "{} {}" fails here.
  if (!s.atEnd()) { return std::nullopt; }
  return value;
}

Result<Json> parseFast(std::string_view text) {
  if (auto light = parseLight(text)) { return std::move(*light); }
  return parse(text);
}

}  // namespace lunvo::app::json
