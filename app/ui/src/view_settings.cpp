/*
 * Keeps the catalogue's language and the theme object in step with the settings holders. The
 * constructor registers three listeners, then applies the theme once; the language is loaded only
 * when a later change arrives.
 */
#include "view_settings.h"

#include "common/other.h"
#include "state/holders.h"
#include "theme/theme_object.h"
#include "ui_text.h"

namespace lunvo::app::ui {

ViewSettings::ViewSettings(StateHolders& holders, UiText& text, theme::ThemeObject& theme, QString forcedLocale,
                           std::function<void()> onLocale)
    : m_holders(holders), m_theme(theme) {
  // The listeners hold only a weak reference, so once this object is gone lock() fails and they
  // return early.
  std::weak_ptr<bool> alive = m_alive;
  holders.appSettingProvider.listen([alive, t = &text, forcedLocale, onLocale](const auto& previous, const auto& next) {
    if (!alive.lock() || !previous || previous->locale == next->locale) { return; }
    t->load(forcedLocale, other::getLocaleForString(next->locale));
    if (onLocale) { onLocale(); }
  });
  holders.themeSettingProvider.listen([this, alive](const auto&, const auto&) {
    if (alive.lock()) { applyTheme(); }
  });
  holders.appBrightnessProvider.listen([this, alive](const auto&, const auto&) {
    if (alive.lock()) { applyTheme(); }
  });
  applyTheme();
}

void ViewSettings::applyTheme() {
  const ThemeProps& t = m_holders.themeSettingProvider.value();
  const auto& brightness = m_holders.appBrightnessProvider.value();
  // An empty brightness compares unequal to dark, so it passes false here.
  m_theme.setThemeMode(t.themeMode, brightness == std::optional<Brightness>(Brightness::dark));
  m_theme.setPureBlack(t.pureBlack);
}

}  // namespace lunvo::app::ui
