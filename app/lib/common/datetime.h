#pragma once
// Date-times of the application: microseconds since the epoch, shown in local time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lunvo::app {

using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

struct LocalParts {
  int year, month, day, hour, minute, second, millis, micros;
  long utcOffsetSeconds;
};
LocalParts toLocalParts(DateTime t);

// "2024-05-06T07:08:09.123", with three more digits only when the microseconds are not zero.
std::string isoLocal(DateTime t);
// The same with a blank in place of "T" (log text forms, the diagnostic summary).
std::string localDateTimeText(DateTime t);
// "YYYYMMDD" of the local date.
std::string dateKey(DateTime t);
// ISO-8601 date-time; a text without a zone is local time. Fractions past microseconds are
// cut. Nothing for a text that does not parse.
std::optional<DateTime> parseIso(std::string_view text);

}  // namespace lunvo::app
