#pragma once
// What a node card shows of its delay, and what a tap on it does.
#include <cstdint>
#include <optional>
#include <string>

#include "common/enums.h"

namespace lunvo::app::views {

// The delay area's states: never tested (a bolt button that tests), test running (a spinner),
// failed ("Timeout" in red), fast (under 600 ms, green), slow (amber).
enum class DelayState { untested, testing, timeout, fast, slow };

struct DelayLabel {
  DelayState state = DelayState::untested;
  std::string text;    // "Timeout", "123 ms", or empty when an icon shows
  std::string colour;  // "#rrggbb", empty when an icon shows
  friend bool operator==(const DelayLabel&, const DelayLabel&) = default;
};

inline constexpr std::int64_t kSlowDelayMs = 600;

// From the shown delay (the store's value halved when positive; none: never tested).
DelayLabel delayLabel(std::optional<std::int64_t> shown);

// The name a tap on a node stores as the group's choice, or none when the group allows no
// choice (load balance, relay). In a group that picks its node itself (URL test, fallback), a
// tap on the node the user already fixed gives the empty name, which lifts the fixed choice.
std::optional<std::string> choiceAfterTap(GroupType type, const std::optional<std::string>& storedChoice,
                                          const std::string& tapped);

}  // namespace lunvo::app::views
