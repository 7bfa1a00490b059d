#pragma once
// The dashboard's content, top to bottom. It is fixed: the card kinds stored in the
// application settings are kept with them but place nothing here; only the banner row
// depends on whether there are banners.
#include <vector>

#include "models/config.h"

namespace lunvo::app::home {

enum class DashboardCard { banners, account, speed, startButton, modeSwitch, networkDetection };

std::vector<DashboardCard> dashboardCards(const AppSettingProps& settings, bool hasBanners);

}  // namespace lunvo::app::home
