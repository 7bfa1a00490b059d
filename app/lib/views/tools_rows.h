#pragma once
// The tools page's rows that depend on state: the "More" rows (the navigation pages the
// layout does not show), the language row and its choices, and which platform-only rows exist.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/app_state.h"

namespace lunvo::app::views {

struct MoreRow {
  std::string icon;
  std::string titleKey;  // catalogue key of the row's title
  std::string descKey;   // catalogue key of its subtitle
  std::string screen;    // the page it opens, a view path under the views' folder
};

// One row per item, in order. An item is told apart by its description key (the resources
// page shares its label with the tools page in the navigation list); an item whose page this
// application has no view for is left out.
std::vector<MoreRow> moreRows(const std::vector<NavigationItem>& items);

// The language choices in the dialog's order: the empty text for the system's language, then
// the eight catalogue locales.
const std::vector<std::string>& languageChoices();

// The language row's subtitle: "defaultText" with no stored locale, else the catalogue text
// under the stored locale (which answers the text itself when it is not a key).
std::string languageSubtitle(const std::optional<std::string>& stored,
                             const std::function<std::string(std::string_view)>& text);

// The stored locale for a choice: none for the empty choice (also a dismissed dialog).
std::optional<std::string> languageForChoice(const std::optional<std::string>& choice);

// The loopback unlock tool is a Windows program: on other systems the row does not exist.
bool hasLoopbackTool();

}  // namespace lunvo::app::views
