#pragma once
// Log levels and their text forms ("debug" ... "silent"), shared by the console, the
// subscribers' events and the "log-level" setting.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "common/base/error.h"

namespace lunvo::log {

enum class LogLevel : int64_t {
  Debug = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  Silent = 4,
};

// "debug", "info", "warning", "error", "silent"; "unknown" for any other value.
std::string_view String(LogLevel level);
inline std::string MarshalText(LogLevel level) { return std::string(String(level)); }
// Case-insensitive ("INFO" and "Warning" are accepted, "warn" is not). On failure the error is
// "invalid log-level" and level keeps its value.
[[nodiscard]] Result<void> UnmarshalText(std::string_view text, LogLevel& level);

// The JSON form is the text form.
void to_json(nlohmann::json& j, LogLevel level);

}  // namespace lunvo::log

template <>
struct fmt::formatter<lunvo::log::LogLevel> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(lunvo::log::LogLevel level, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(lunvo::log::String(level), ctx);
  }
};
