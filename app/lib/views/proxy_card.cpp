/*
 * Sorts a shown delay into a state by testing none, zero and negative before the threshold, so 599
 * reads as fast and 600 as slow; a tap becomes the choice to store.
 */
#include "views/proxy_card.h"

namespace lunvo::app::views {

DelayLabel delayLabel(std::optional<std::int64_t> shown) {
  if (!shown) { return {DelayState::untested, "", ""}; }
  if (*shown == 0) { return {DelayState::testing, "", ""}; }
  if (*shown < 0) { return {DelayState::timeout, "Timeout", "#f44336"}; }
  std::string text = std::to_string(*shown) + " ms";
  if (*shown < kSlowDelayMs) { return {DelayState::fast, text, "#4caf50"}; }
  return {DelayState::slow, text, "#c57f0a"};
}

std::optional<std::string> choiceAfterTap(GroupType type, const std::optional<std::string>& storedChoice,
                                          const std::string& tapped) {
  // With nothing stored the comparison is false, so a first tap fixes the node.
  if (isComputedSelected(type)) { return storedChoice == tapped ? std::string() : tapped; }
  if (type == GroupType::Selector) { return tapped; }
  return std::nullopt;
}

}  // namespace lunvo::app::views
