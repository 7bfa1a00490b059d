/*
 * Derives from a finished scheme its pure black variant and its page shadow tint.
 */
#include "theme/colors.h"

#include <algorithm>

#include "theme/scheme.h"

namespace lunvo::app::theme {

Scheme toPureBlack(const Scheme& s, bool pureBlack) {
  if (!pureBlack) { return s; }
  Scheme out = s;
  out.surface = Argb{0xff000000u};
  // The background is the surface in these schemes.
  out.background = out.surface;
  out.surfaceContainer = darken(s.surfaceContainer);
  return out;
}

Argb edgeShadowColor(const Scheme& s, double position) {
  // Position 0.5 gives opacity 0.03; a position outside 0..1 counts as the nearer end.
  return withOpacity(s.inverseSurface, 0.06 * (1.0 - std::clamp(position, 0.0, 1.0)));
}

}  // namespace lunvo::app::theme
