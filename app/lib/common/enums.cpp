/*
 * Holds the fixed facts about group types and dashboard cards. The conversion between GroupType
 * and configuration-file text runs in both directions over one array indexed by enum position.
 */
#include "common/enums.h"

namespace lunvo::app {

std::vector<std::string> groupTypeValueList() {
  std::vector<std::string> out;
  for (auto n : EnumTraits<GroupType>::names) { out.emplace_back(n); }
  return out;
}

bool isComputedSelected(GroupType t) { return t == GroupType::URLTest || t == GroupType::Fallback; }

namespace {
// Must follow the declaration order of GroupType: "url-test" at index 1 is cast to URLTest, so
// reordering either side alone would silently swap group types.
constexpr std::array<std::string_view, 5> kProfileTypeTexts = {"select", "url-test", "fallback",
                                                               "load-balance", "relay"};
}

std::optional<GroupType> parseProfileType(std::string_view text) {
  for (std::size_t i = 0; i < kProfileTypeTexts.size(); ++i) {
    if (kProfileTypeTexts[i] == text) { return static_cast<GroupType>(i); }
  }
  return std::nullopt;
}

std::string_view profileTypeText(GroupType t) { return kProfileTypeTexts[enumIndex(t)]; }

std::vector<SupportPlatform> dashboardWidgetPlatforms(DashboardWidget w) {
  if (w == DashboardWidget::systemProxyButton || w == DashboardWidget::tunButton) {
    return {SupportPlatform::Linux, SupportPlatform::MacOS, SupportPlatform::Windows};
  }
  return {SupportPlatform::Windows, SupportPlatform::MacOS, SupportPlatform::Linux,
          SupportPlatform::Android};
}

}  // namespace lunvo::app
