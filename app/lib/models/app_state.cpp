/*
 * Compares delay maps by content, builds the starting state and new messages, and chooses a view
 * mode from a width.
 */
#include "models/app_state.h"

#include <cmath>

#include "common/other.h"

namespace lunvo::app {

bool delayMapsEqual(const DelayMap& a, const DelayMap& b) {
  if (a.size() != b.size()) { return false; }
  for (const auto& [url, inner] : a) {
    auto it = b.find(url);
    if (it == b.end()) { return false; }
    // Maps shared by both sides are not compared entry by entry.
    if (inner != it->second && *inner != *it->second) { return false; }
  }
  return true;
}

CommonMessage CommonMessage::make(std::string text) {
  return CommonMessage{other::uuidV4(), std::move(text), std::chrono::milliseconds{3000}};
}

AppState AppState::initial(double viewWidth, std::int64_t version) {
  AppState s;
  s.viewWidth = viewWidth;
  s.version = version;
  s.totalTraffic = Traffic::make(0, 0);
  return s;
}

ViewMode viewModeFor(double w) {
  if (std::isnan(w)) { return ViewMode::desktop; }
  // Both limits belong to the narrower mode: 600 is mobile, 601 and 840 are laptop.
  if (w <= 600) { return ViewMode::mobile; }
  if (w <= 840) { return ViewMode::laptop; }
  return ViewMode::desktop;
}

}  // namespace lunvo::app
