/*
 * Builds the tools page's state-dependent rows from fixed tables and plain lookups. The functions
 * keep no state between calls, apart from a constant list of choices built on first use.
 */
#include "views/tools_rows.h"

namespace lunvo::app::views {

std::vector<MoreRow> moreRows(const std::vector<NavigationItem>& items) {
  struct Page {
    std::string_view descKey, titleKey, screen;
  };
  // The description keys here are distinct, so an item matches at most one page although the loop
  // below does not stop at a hit.
  static constexpr Page pages[] = {
      {"requestsDesc", "requests", "fragments/connection/RequestsView"},
      {"connectionsDesc", "connections", "fragments/connection/ConnectionsView"},
      {"resourcesDesc", "resources", "fragments/resources/ResourcesView"},
      {"logsDesc", "logs", "fragments/logs/LogsView"},
  };
  std::vector<MoreRow> out;
  for (const NavigationItem& item : items) {
    // Without a description there is nothing to match on, so the item gives no row.
    if (!item.description) continue;
    for (const Page& p : pages) {
      if (*item.description == p.descKey) {
        out.push_back({item.icon, std::string(p.titleKey), std::string(p.descKey), std::string(p.screen)});
      }
    }
  }
  return out;
}

const std::vector<std::string>& languageChoices() {
  static const std::vector<std::string> choices{"", "en", "fa", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"};
  return choices;
}

std::string languageSubtitle(const std::optional<std::string>& stored,
                             const std::function<std::string(std::string_view)>& text) {
  if (!stored) return text("defaultText");
  return text(*stored);
}

std::optional<std::string> languageForChoice(const std::optional<std::string>& choice) {
  // Stores the empty choice as no value, which languageSubtitle then shows as "defaultText".
  if (!choice || choice->empty()) return std::nullopt;
  return choice;
}

bool hasLoopbackTool() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace lunvo::app::views
