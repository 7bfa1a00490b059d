/*
 * Turns log levels into their names and back, with both directions built on one array so that they
 * cannot disagree.
 */
#include "log/level.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "common/base/strings.h"

namespace lunvo::log {

namespace {
// The position is the level's numeric value, so the order must follow the enum: kNames[2] is
// Warning.
constexpr std::array<std::string_view, 5> kNames = {"debug", "info", "warning", "error", "silent"};

const std::map<std::string, LogLevel, std::less<>>& levelTable() {
  // Built on first use and never freed, so parsing still works during static destruction.
  static const auto* table = [] {
    auto* m = new std::map<std::string, LogLevel, std::less<>>;
    for (size_t i = 0; i < kNames.size(); ++i) {
      m->emplace(std::string(kNames[i]), static_cast<LogLevel>(i));
    }
    return m;
  }();
  return *table;
}
}  // namespace

std::string_view String(LogLevel level) {
  auto v = static_cast<int64_t>(level);
  // A cast can put any integer in a LogLevel, so both ends are checked before indexing: -1 and 5
  // give "unknown".
  if (v < 0 || v >= static_cast<int64_t>(kNames.size())) return "unknown";
  return kNames[static_cast<size_t>(v)];
}

Result<void> UnmarshalText(std::string_view text, LogLevel& level) {
  const std::string lower = AsciiLower(text);
  const auto& table = levelTable();
  auto it = table.find(lower);
  if (it == table.end()) return Fail("invalid log-level");
  level = it->second;
  return {};
}

void to_json(nlohmann::json& j, LogLevel level) { j = std::string(String(level)); }

}  // namespace lunvo::log
