#pragma once
// What the views follow of the settings: the catalogue's locale (the application setting
// locale, else the system's) and the theme (light or dark from the theme mode and the
// desktop's brightness, pure black).
#include <functional>
#include <memory>

#include <QString>

namespace lunvo::app {
class StateHolders;
}
namespace lunvo::app::theme {
class ThemeObject;
}

namespace lunvo::app::ui {

class UiText;

class ViewSettings {
public:
  // forcedLocale: a locale that wins over the setting (tests), or empty. onLocale runs after
  // every change of language (the tray menu is built again).
  ViewSettings(StateHolders& holders, UiText& text, theme::ThemeObject& theme, QString forcedLocale,
               std::function<void()> onLocale);

private:
  void applyTheme();

  StateHolders& m_holders;
  theme::ThemeObject& m_theme;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::ui
