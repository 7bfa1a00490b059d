/*
 * Turns a time, a zone offset, a level and a message into one finished log line. FormatLine
 * formats the timestamp first, then either joins three key=value pairs, each passed through
 * FormatValue, or writes the coloured form, where the message goes in unescaped. FormatValue hands
 * a value with a byte outside the bare set to quote, which walks it with decodeRune and picks an
 * escape with the help of isPrintable. No state is kept between calls; only LocalUtcOffset looks
 * outside its arguments, at the system's time zone.
 */
#include "log/text_format.h"

#include <ctime>

#include <fmt/format.h>

namespace lunvo::log {

namespace {

// Tests bytes, not characters: the bytes of a non-ASCII character all fail, so such text is always
// quoted.
bool isBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '+' || c == '@' || c == '^' || c == '_';
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 for an invalid byte.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n;
  // The smallest code point that needs n bytes. A lower result means an overlong form: C0 AF
  // decodes to 0x2F, below 0x80, and is refused.
  char32_t min;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Surrogates and values past the Unicode range are refused as well, so the caller escapes them
  // byte by byte.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Non-ASCII code points shown as they are: everything but controls, spaces other than the plain
// space, invisible format characters, private-use and non-characters.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // Smaller values have already returned, so the first test covers just 0x80 to 0xA0.
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) {
    return false;
  }
  // The mask test matches the last two code points of each plane, for example 0x1FFFF & 0xFFFE =
  // 0xFFFE.
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decodeRune(s, i, r);
    // Escapes one byte and resumes at the next, so valid text right after a bad byte is kept.
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r));
        } else {
          fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

int colorCode(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return 37;
    case LogLevel::Warning: return 33;
    case LogLevel::Error: return 31;
    default: return 36;
  }
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which for valid UTF-8 is the number
// of code points.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string FormatTimestamp(WallTime t, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // Shifts the time by the offset and then reads it as if it were UTC. The floors below round
  // towards the past, so the fraction stays non-negative for times before 1970 too.
  const auto local = time_point_cast<nanoseconds>(t) + utc_offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss tod{floor<seconds>(local) - day};
  const auto frac = (local - floor<seconds>(local)).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count(), frac);
  const auto off = utc_offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    // Works on the magnitude, with the sign written separately: -19800 s is 330 minutes, giving
    // -05:30.
    const auto mins = (off < 0 ? -off : off) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", off < 0 ? '-' : '+', mins / 60, mins % 60);
  }
  return out;
}

std::string FormatValue(std::string_view value) {
  // One byte outside the bare set is enough to quote the whole value.
  for (unsigned char c : value) {
    if (!isBare(c)) return quote(value);
  }
  return std::string(value);
}

std::string FormatLine(WallTime t, std::chrono::seconds utc_offset, LogLevel level, std::string_view msg,
                       bool color) {
  const std::string ts = FormatTimestamp(t, utc_offset);
  if (color) {
    std::string text(String(level));
    for (auto& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // Cuts "WARNING" to "WARN"; the min keeps resize from adding NUL characters to a shorter name.
    text.resize(std::min<size_t>(text.size(), 4));
    std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{}] {}", colorCode(level), text, ts, msg);
    const size_t width = runeCount(msg);
    // The subtraction is unsigned and would wrap for a message wider than 44 without this test.
    if (width < 44) out.append(44 - width, ' ');
    out += " \n";
    return out;
  }
  // The timestamp contains colons and therefore comes out quoted, while the level names stay bare.
  return fmt::format("time={} level={} msg={}\n", FormatValue(ts), FormatValue(String(level)),
                     FormatValue(msg));
}

bool ColorFromEnvironment(const char* clicolor_force) {
  // The null test has to come first: a string_view must not be built from a null pointer.
  return clicolor_force != nullptr && std::string_view(clicolor_force) != "0";
}

std::chrono::seconds LocalUtcOffset(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Falls back to UTC when the time cannot be converted.
  if (localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds(0);
  // tm_gmtoff is in seconds east of UTC and includes daylight saving time if it applies at t.
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace lunvo::log
