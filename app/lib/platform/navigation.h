#pragma once
// The pages the home frame offers, in order, and the colour helpers the screens share. No
// drawing here: a page is an object the screens make, kept once per label.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/app_state.h"

namespace lunvo::app {

class Navigation {
public:
  // The page of a label, made by the screens (none before they exist).
  using PageFactory = std::function<std::shared_ptr<const void>(PageLabel label)>;
  // The remote configuration's welfare address: none while the configuration is not loaded.
  using WelfareUrl = std::function<std::optional<std::string>()>;

  explicit Navigation(PageFactory pages = {}, WelfareUrl welfareUrl = {})
      : m_pages(std::move(pages)), m_welfareUrl(std::move(welfareUrl)) {}

  // dashboard, requests, connections, resources (the label tools), logs (shown nowhere without
  // openLogs), plans, profile, and welfare when the remote configuration names an address.
  // Each page is made once per label, so the same page object is found again.
  std::vector<NavigationItem> getItems(bool openLogs = false);

private:
  std::shared_ptr<const void> page(PageLabel label);

  PageFactory m_pages;
  WelfareUrl m_welfareUrl;
  std::map<PageLabel, std::shared_ptr<const void>> m_made;
};

// An sRGB colour with its opacity, as the screens pass colours around.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

namespace colors {
// The colour at a fixed opacity: 80 %, 60 % and 15 %.
Rgba toLight(Rgba c);
Rgba toLighter(Rgba c);
Rgba toSoft(Rgba c);
Rgba withOpacity(Rgba c, double opacity);
// Mixed by fraction (0 to 1) towards white in a dark theme, towards black in a light one.
Rgba blendDarken(Rgba c, bool darkTheme, double fraction);
// HSL lightness lowered by 0.05, kept within 0 to 1; hue, saturation and opacity kept.
Rgba darken(Rgba c);
}  // namespace colors

}  // namespace lunvo::app
