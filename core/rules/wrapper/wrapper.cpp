/*
 * Counts rule matches, picks the wrapper for a rule, and converts the stored times to and from RFC
 * 3339 text. CountingWrapper::countedMatch ends in Hit or Miss, which stamp the process clock's
 * wall time. NewRuleWrapper tries the inline form for three host rule kinds before falling back to
 * RuleWrapper.
 */
#include "rules/wrapper/wrapper.h"

#include <ctime>
#include <typeinfo>

#include <fmt/format.h>

#include "rules/common/host.h"

namespace lunvo::rules::wrapper {

void CountingWrapper::Hit() {
  hitCount_.fetch_add(1);
  hitAt_.Store(ProcessClock().Wall());
}

void CountingWrapper::Miss() {
  missCount_.fetch_add(1);
  missAt_.Store(ProcessClock().Wall());
}

namespace {
template <typename R>
constant::RuleWrapperPtr inlineIf(constant::RulePtr& rule) {
  constant::Rule& r = *rule;
  // The type must match exactly, as moving a subclass through R& would slice it. A mismatch leaves
  // the rule untouched for the next attempt.
  if (typeid(r) != typeid(R)) return nullptr;
  return std::make_shared<InlineRuleWrapper<R>>(std::move(static_cast<R&>(r)));
}
}  // namespace

constant::RuleWrapperPtr NewRuleWrapper(constant::RulePtr rule) {
  // Only a rule nobody else holds may be moved into its wrapper.
  if (rule && rule.use_count() == 1) {
    if (auto w = inlineIf<common::DomainSuffix>(rule)) return w;
    if (auto w = inlineIf<common::Domain>(rule)) return w;
    if (auto w = inlineIf<common::DomainKeyword>(rule)) return w;
  }
  return std::make_shared<RuleWrapper>(std::move(rule));
}

std::string AtomicTime::MarshalText() const {
  int64_t ns = i_.load();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ns becomes second -1 with
  // fraction 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 gives "005000000", then ".005".
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts the leap day last. For 2000-03-01, era is 5 and doe 0, giving 5
  // * 146097 - 719468 = 11017.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

Result<void> AtomicTime::UnmarshalText(std::string_view s) {
  auto bad = [&] { return Failf("parsing time \"{}\" as RFC 3339: cannot parse", s); };
  int y, mo, d, h, mi, sec;
  // The length test comes before the fixed-position reads; 20 is 19 characters of date and time
  // plus at least one for the zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays. A second of 60 is refused, so leap seconds do
  // not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      sec > 59) {
    return Failf("parsing time \"{}\": value out of range", s);
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // "5" adds 500000000; scale reaches 0 after nine digits, so further ones are accepted but
      // dropped.
      if (scale > 0) frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00.
  int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  i_.store(secs * 1'000'000'000 + frac);
  return {};
}

}  // namespace lunvo::rules::wrapper
