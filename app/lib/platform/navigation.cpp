/*
 * Builds the rows of the home navigation and computes variants of a colour. getItems() assembles
 * the rows in a fixed sequence and takes each row's page from page(), which remembers what the
 * factory made so that later calls reuse it. The welfare row is decided anew on each call. The
 * colour functions keep no state: they take a colour by value and round results back to bytes
 * through channel().
 */
#include "platform/navigation.h"

#include <algorithm>
#include <cmath>

namespace lunvo::app {

std::shared_ptr<const void> Navigation::page(PageLabel label) {
  auto it = m_made.find(label);
  if (it != m_made.end()) { return it->second; }
  // Without a factory the page is null. A null page is not stored, so a later call asks the
  // factory again.
  auto made = m_pages ? m_pages(label) : nullptr;
  if (made) { m_made.emplace(label, made); }
  return made;
}

std::vector<NavigationItem> Navigation::getItems(bool openLogs) {
  using M = NavigationItemMode;
  auto item = [this](std::string icon, PageLabel label, std::optional<std::string> description, bool keep,
                     std::vector<M> modes) {
    NavigationItem i;
    i.icon = std::move(icon);
    i.label = label;
    i.description = std::move(description);
    i.fragment = page(label);
    i.keep = keep;
    i.modes = std::move(modes);
    return i;
  };
  // With openLogs false the logs row stays in the list with empty modes, so the rows after it keep
  // their index; its page is requested all the same.
  std::vector<NavigationItem> items{
      item("home", PageLabel::dashboard, std::nullopt, true, {M::mobile, M::desktop}),
      item("view_timeline", PageLabel::requests, "requestsDesc", true, {M::more}),
      item("ballot", PageLabel::connections, "connectionsDesc", true, {M::more}),
      item("storage", PageLabel::tools, "resourcesDesc", false, {M::more}),
      item("adb", PageLabel::logs, "logsDesc", true, openLogs ? std::vector<M>{M::desktop, M::more} : std::vector<M>{}),
      item("card_membership", PageLabel::plans, "plansDesc", true, {M::desktop, M::mobile}),
      item("person", PageLabel::profile, "我的", true, {M::desktop, M::mobile}),
  };
  auto welfare = m_welfareUrl ? m_welfareUrl() : std::nullopt;
  if (welfare && !welfare->empty()) {
    items.push_back(item("explore", PageLabel::welfare, "福利导航", true, {M::desktop, M::mobile}));
  }
  return items;
}

namespace colors {
namespace {

std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

double hueToRgb(double p, double q, double t) {
  // The callers shift the hue by a third either way, so t is off by less than one turn and a
  // single step brings it back into 0 to 1.
  if (t < 0) { t += 1; }
  if (t > 1) { t -= 1; }
  if (t < 1.0 / 6) { return p + (q - p) * 6 * t; }
  if (t < 0.5) { return q; }
  if (t < 2.0 / 3) { return p + (q - p) * (2.0 / 3 - t) * 6; }
  return p;
}

}  // namespace

Rgba withOpacity(Rgba c, double opacity) {
  // Replaces the old alpha instead of scaling it: 0.15 gives 38.25, stored as 38.
  c.a = channel(std::clamp(opacity, 0.0, 1.0) * 255);
  return c;
}
Rgba toLight(Rgba c) { return withOpacity(c, 0.8); }
Rgba toLighter(Rgba c) { return withOpacity(c, 0.6); }
Rgba toSoft(Rgba c) { return withOpacity(c, 0.15); }

Rgba blendDarken(Rgba c, bool darkTheme, double fraction) {
  double f = std::clamp(fraction, 0.0, 1.0);
  double target = darkTheme ? 255.0 : 0.0;
  auto mix = [&](std::uint8_t v) { return channel(v + (target - v) * f); };
  return Rgba{mix(c.r), mix(c.g), mix(c.b), c.a};
}

Rgba darken(Rgba c) {
  double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double l = (mx + mn) / 2, h = 0, s = 0;
  if (mx != mn) {
    double d = mx - mn;
    s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
    if (mx == r) {
      // When blue exceeds green the quotient is negative; adding 6 moves it to the end of the
      // circle.
      h = (g - b) / d + (g < b ? 6 : 0);
    } else if (mx == g) {
      h = (b - r) / d + 2;
    } else {
      h = (r - g) / d + 4;
    }
    h /= 6;
  }
  l = std::clamp(l - 0.05, 0.0, 1.0);
  // Greys have no hue to rebuild: 128 has lightness 0.502, lowered to 0.452, which gives 115.
  if (s == 0) { return Rgba{channel(l * 255), channel(l * 255), channel(l * 255), c.a}; }
  // For pure red l is now 0.45 and s is 1, so q is 0.9 and p is 0: red becomes 229.5, rounded to
  // 230.
  double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  double p = 2 * l - q;
  return Rgba{channel(hueToRgb(p, q, h + 1.0 / 3) * 255), channel(hueToRgb(p, q, h) * 255),
              channel(hueToRgb(p, q, h - 1.0 / 3) * 255), c.a};
}

}  // namespace colors
}  // namespace lunvo::app
