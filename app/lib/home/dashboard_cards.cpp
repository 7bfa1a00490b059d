/*
 * Builds the dashboard's card order from one flag: the banner row goes first if present, then the
 * same five cards in the order listed.
 */
#include "home/dashboard_cards.h"

namespace lunvo::app::home {

std::vector<DashboardCard> dashboardCards(const AppSettingProps& /*settings*/, bool hasBanners) {
  std::vector<DashboardCard> cards;
  if (hasBanners) { cards.push_back(DashboardCard::banners); }
  for (DashboardCard c : {DashboardCard::account, DashboardCard::speed, DashboardCard::startButton,
                          DashboardCard::modeSwitch, DashboardCard::networkDetection}) {
    cards.push_back(c);
  }
  return cards;
}

}  // namespace lunvo::app::home
