/*
 * Writes proxy health records as JSON. A ProxyState converts each history entry through the
 * DelayHistory overload, which looks up the local zone offset for that entry's instant and hands
 * it to FormatRFC3339Nano. The ordered JSON type keeps keys in the order they are assigned here.
 */
#include "constant/proxy_state.h"

#include <time.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lunvo::constant {

std::string FormatRFC3339Nano(WallTime t, int offset_seconds) {
  using namespace std::chrono;
  const int64_t total_ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Floor division, so instants before 1970 still get a fraction in [0, 1e9).
  int64_t secs = total_ns / 1'000'000'000;
  int64_t frac = total_ns % 1'000'000'000;
  // For -0.75 s the division gives 0 and -750000000, which become -1 s and 250000000, printed as
  // 23:59:59.25.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  // The offset is added before the split into date and time, so the date rolls over with the
  // hours.
  const sys_seconds local{seconds(secs + offset_seconds)};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000 becomes "000005000", then "000005". A
    // nonzero fraction guarantees a digit to stop at.
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately: -12600 s gives 210 minutes, hence "-03:30".
    const int abs_min = std::abs(offset_seconds) / 60;
    out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  }
  return out;
}

std::string FormatRFC3339NanoLocal(WallTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  int offset = 0;
  // On failure the offset stays 0 and the time is written in UTC.
  if (localtime_r(&secs, &tm) != nullptr) offset = static_cast<int>(tm.tm_gmtoff);
  return FormatRFC3339Nano(t, offset);
}

void to_json(nlohmann::ordered_json& j, const DelayHistory& h) {
  j = nlohmann::ordered_json::object();
  j["time"] = FormatRFC3339NanoLocal(h.Time);
  j["delay"] = h.Delay;
}

void to_json(nlohmann::ordered_json& j, const ProxyState& s) {
  j = nlohmann::ordered_json::object();
  j["alive"] = s.Alive;
  // Created as an array so that an empty history prints as [] and not null.
  auto history = nlohmann::ordered_json::array();
  for (const auto& h : s.History) history.push_back(h);
  j["history"] = std::move(history);
}

}  // namespace lunvo::constant
