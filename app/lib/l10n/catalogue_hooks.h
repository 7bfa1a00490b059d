#pragma once
// The catalogue in the shapes the state and the controller take it (GlobalState::setCatalogue,
// setCatalogueLoader, ControllerServices::text).
#include <optional>
#include <string>
#include <string_view>

#include "common/other.h"

namespace lunvo::app::l10n {

// The current table's text for the key, else the English text, else the key itself (UTF-8).
std::string catalogueText(std::string_view key);
// Loads the locale, or the platform's own (QLocale(), the system locale unless a default was
// set) when none is given.
void loadCatalogue(const std::optional<other::Locale>& locale);

}  // namespace lunvo::app::l10n
