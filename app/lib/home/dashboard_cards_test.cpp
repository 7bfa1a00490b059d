/*
 * Checks that dashboardCards gives the same column whatever widgets the settings hold, with the
 * banner row added in front on request.
 */
#include "home/dashboard_cards.h"

#include <gtest/gtest.h>

namespace lunvo::app::home {
namespace {

using enum DashboardCard;

TEST(DashboardCards, FixedColumnWhateverCardsAreStored) {
  const std::vector<DashboardCard> fixed = {account, speed, startButton, modeSwitch, networkDetection};
  struct Case {
    const char* name;
    std::vector<DashboardWidget> stored;
  } cases[] = {
      {"defaults", defaultDashboardWidgets()},
      {"none", {}},
      {"every kind", {DashboardWidget::proxySelector, DashboardWidget::outboundMode, DashboardWidget::trafficUsage,
                      DashboardWidget::networkDetection, DashboardWidget::systemProxyButton,
                      DashboardWidget::intranetIp, DashboardWidget::memoryInfo, DashboardWidget::tunButton,
                      DashboardWidget::campusNetwork}},
      {"reordered subset", {DashboardWidget::tunButton, DashboardWidget::memoryInfo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppSettingProps settings;
    settings.dashboardWidgets = c.stored;
    EXPECT_EQ(dashboardCards(settings, false), fixed);
    // Built from the same fixed list, so the banner row may only be put in front and must not
    // displace or reorder the others.
    std::vector<DashboardCard> withBanners = fixed;
    withBanners.insert(withBanners.begin(), banners);
    EXPECT_EQ(dashboardCards(settings, true), withBanners) << "banners come first, only when there are some";
  }
}

}  // namespace
}  // namespace lunvo::app::home
