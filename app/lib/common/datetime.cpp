/*
 * Converts microsecond instants into local calendar fields and text, and reads ISO-8601 text back
 * into an instant. Both text forms and the date key start from toLocalParts, so the time zone of
 * the process decides what they show. parseIso goes the other way: it reads digits at fixed
 * positions, checks their ranges, then reaches epoch seconds by plain arithmetic when the text
 * names a zone and through mktime when it does not.
 */
#include "common/datetime.h"

#include <cctype>
#include <ctime>
#include <fmt/format.h>

namespace lunvo::app {

LocalParts toLocalParts(DateTime t) {
  using namespace std::chrono;
  auto us = t.time_since_epoch().count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Division truncates toward zero, so an instant before the epoch leaves a negative remainder.
  // Borrowing one second keeps the fraction in 0..999999: -1 microsecond gives secs 0 and frac -1,
  // which become -1 and 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // A tm counts years from 1900 and months from 0. A frac of 123456 splits into millis 123 and
  // micros 456.
  return LocalParts{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                    tm.tm_sec, static_cast<int>(frac / 1000), static_cast<int>(frac % 1000),
                    tm.tm_gmtoff};
}

namespace {
std::string dateTimeText(DateTime t, char sep) {
  LocalParts p = toLocalParts(t);
  std::string s = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}.{:03}", p.year, p.month, p.day,
                              sep, p.hour, p.minute, p.second, p.millis);
  if (p.micros != 0) { s += fmt::format("{:03}", p.micros); }
  return s;
}

// Reads exactly n digits at pos and writes out only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) { return false; }
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) { return false; }
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

std::string isoLocal(DateTime t) { return dateTimeText(t, 'T'); }
std::string localDateTimeText(DateTime t) { return dateTimeText(t, ' '); }

std::string dateKey(DateTime t) {
  LocalParts p = toLocalParts(t);
  return fmt::format("{:04}{:02}{:02}", p.year, p.month, p.day);
}

std::optional<DateTime> parseIso(std::string_view s) {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The length test comes before s[4] is indexed, so a short text fails without being read past
  // its end.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  std::size_t pos = 10;
  std::int64_t micros = 0;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == 't' || s[pos] == ' ')) {
    ++pos;
    if (!digits(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' ||
        !digits(s, pos + 3, 2, mi)) {
      return std::nullopt;
    }
    pos += 5;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, sec)) { return std::nullopt; }
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::size_t start = pos;
        int scale = 100000;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
          // Six digits are weighted and the rest only skipped: ".5" adds 500000, and ".1234567"
          // adds 123456.
          if (scale > 0) {
            micros += (s[pos] - '0') * scale;
            scale /= 10;
          }
          ++pos;
        }
        if (pos == start) { return std::nullopt; }
      }
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) { return std::nullopt; }
  std::optional<long> offset;
  if (pos < s.size()) {
    if (s[pos] == 'Z' || s[pos] == 'z') {
      offset = 0;
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int sign = s[pos] == '-' ? -1 : 1;
      int oh, om = 0;
      if (!digits(s, pos + 1, 2, oh)) { return std::nullopt; }
      pos += 3;
      if (pos < s.size() && s[pos] == ':') { ++pos; }
      if (pos < s.size()) {
        if (!digits(s, pos, 2, om)) { return std::nullopt; }
        pos += 2;
      }
      offset = sign * (oh * 3600L + om * 60L);
    }
  }
  if (pos != s.size()) { return std::nullopt; }
  std::int64_t secs;
  if (offset) {
    using namespace std::chrono;
    auto days = sys_days(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)});
    // Local time minus its offset is UTC: 08:00 at +02:00 becomes 06:00.
    secs = days.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + sec - *offset;
  } else {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // A negative value makes mktime work out itself whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    secs = static_cast<std::int64_t>(std::mktime(&tm));
  }
  return DateTime{std::chrono::microseconds{secs * 1000000 + micros}};
}

}  // namespace lunvo::app
