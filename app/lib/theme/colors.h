#pragma once
// The shared colour helpers (platform/navigation.h) on our ARGB colours, and the pure black form
// of a dark scheme.
#include "platform/navigation.h"
#include "theme/argb.h"

namespace lunvo::app::theme {

struct Scheme;

constexpr Rgba toRgba(Argb c) {
  return Rgba{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
              static_cast<std::uint8_t>(c.blue()), static_cast<std::uint8_t>(c.alpha())};
}
constexpr Argb fromRgba(Rgba c) { return Argb::fromRgb(c.r, c.g, c.b, c.a); }

// The colour with its alpha replaced: 80 %, 60 %, 15 %, or any opacity (0..1).
inline Argb withOpacity(Argb c, double opacity) { return fromRgba(colors::withOpacity(toRgba(c), opacity)); }
inline Argb toLight(Argb c) { return fromRgba(colors::toLight(toRgba(c))); }
inline Argb toLighter(Argb c) { return fromRgba(colors::toLighter(toRgba(c))); }
inline Argb toSoft(Argb c) { return fromRgba(colors::toSoft(toRgba(c))); }
// Mixed by fraction towards white in a dark theme, towards black in a light one; alpha kept.
inline Argb blendDarken(Argb c, bool darkTheme, double fraction) {
  return fromRgba(colors::blendDarken(toRgba(c), darkTheme, fraction));
}
// HSL lightness lowered by 0.05 (kept within 0..1); alpha kept.
inline Argb darken(Argb c) { return fromRgba(colors::darken(toRgba(c))); }

// Unchanged when pureBlack is false; otherwise black surface and background, and a surface
// container darkened as above so cards still stand apart from the page.
Scheme toPureBlack(const Scheme& s, bool pureBlack);

// The page transition's edge shadow: a strip of 3 % of the page width outside the incoming
// page's leading edge, one-pixel columns from inverseSurface at 6 % opacity at the edge
// (position 0) to transparent at the far side (position 1).
inline constexpr double kEdgeShadowWidthFraction = 0.03;
Argb edgeShadowColor(const Scheme& s, double position);

}  // namespace lunvo::app::theme
