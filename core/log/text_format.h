#pragma once
// The console line of the log: key-value form ("time=... level=... msg=...") or, when colour is
// forced by the environment, the coloured form. Pure functions, so every byte can be checked.

#include <chrono>
#include <string>
#include <string_view>

#include "common/base/clock.h"
#include "log/level.h"

namespace lunvo::log {

// RFC 3339 with exactly nine fraction digits, in the zone utc_offset east of UTC; a zero offset
// is written "Z", others as "+hh:mm" / "-hh:mm".
std::string FormatTimestamp(WallTime t, std::chrono::seconds utc_offset);

// A value written bare when it holds only letters, digits and "-./+@^_" (so the empty value is
// bare too), otherwise double-quoted with backslash escapes.
std::string FormatValue(std::string_view value);

// One complete line, newline included. level is one of debug, info, warning, error.
std::string FormatLine(WallTime t, std::chrono::seconds utc_offset, LogLevel level,
                       std::string_view msg, bool color);

// The colour switch: on only when CLICOLOR_FORCE is set (null: unset) to anything but "0".
// Whether standard output is a terminal does not matter, and CLICOLOR has nothing to add: its
// "0" could only turn colour off, which is already the default.
bool ColorFromEnvironment(const char* clicolor_force);

// The local zone's offset from UTC at t.
std::chrono::seconds LocalUtcOffset(WallTime t);

}  // namespace lunvo::log
