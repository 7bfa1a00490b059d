#include "views/tools_rows.h"

#include <gtest/gtest.h>

#include "platform/navigation.h"

namespace lunvo::app::views {
namespace {

// Joins title and screen into one text, so a single comparison covers the order, the label and the
// page opened.
std::vector<std::string> titles(const std::vector<MoreRow>& rows) {
  std::vector<std::string> out;
  for (const MoreRow& r : rows) out.push_back(r.titleKey + ">" + r.screen);
  return out;
}

// Picks the items a layout leaves for the "More" rows: those with the more mode, minus the ones
// also marked desktop unless the layout is mobile.
std::vector<NavigationItem> moreItems(bool openLogs, bool mobile) {
  Navigation nav;
  std::vector<NavigationItem> out;
  for (const NavigationItem& item : nav.getItems(openLogs)) {
    auto has = [&](NavigationItemMode m) { return std::find(item.modes.begin(), item.modes.end(), m) != item.modes.end(); };
    if (has(NavigationItemMode::more) && (!has(NavigationItemMode::desktop) || mobile)) out.push_back(item);
  }
  return out;
}

// The logs row appears only with logs open and on mobile, so that item has to carry both the more
// and the desktop mode; the other three show in either layout.
TEST(ToolsMoreRows, FollowTheNavigationList) {
  const std::vector<std::string> desktop{"requests>fragments/connection/RequestsView",
                                         "connections>fragments/connection/ConnectionsView",
                                         "resources>fragments/resources/ResourcesView"};
  EXPECT_EQ(titles(moreRows(moreItems(true, false))), desktop);
  std::vector<std::string> mobile = desktop;
  mobile.push_back("logs>fragments/logs/LogsView");
  EXPECT_EQ(titles(moreRows(moreItems(true, true))), mobile);
  EXPECT_EQ(titles(moreRows(moreItems(false, true))), desktop);
  EXPECT_TRUE(moreRows({}).empty());
  auto rows = moreRows(moreItems(true, true));
  EXPECT_EQ(rows[0].descKey, "requestsDesc");
  EXPECT_EQ(rows[2].descKey, "resourcesDesc");
}

TEST(ToolsLanguage, SubtitleAndChoices) {
  auto text = [](std::string_view key) -> std::string {
    if (key == "defaultText") return "Default";
    if (key == "zh_CN") return "中文简体";
    return std::string(key);  // the keyed lookup answers an unknown key itself
  };
  EXPECT_EQ(languageSubtitle(std::nullopt, text), "Default");
  EXPECT_EQ(languageSubtitle("zh_CN", text), "中文简体");
  // This locale is not among the choices, so a stored value from elsewhere is shown as it stands.
  EXPECT_EQ(languageSubtitle("pt_BR", text), "pt_BR");
  EXPECT_EQ(languageChoices(),
            (std::vector<std::string>{"", "en", "fa", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}));
  EXPECT_EQ(languageForChoice(std::string("zh_CN")), "zh_CN");
  EXPECT_FALSE(languageForChoice(std::string("")));
  EXPECT_FALSE(languageForChoice(std::nullopt));
}

}  // namespace
}  // namespace lunvo::app::views
