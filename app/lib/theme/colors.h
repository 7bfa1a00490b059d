#pragma once
// Small colour helpers the screens draw with: fixed opacities, a blend towards the background's
// extreme, an HSL darkening, and the pure black form of a dark scheme.
#include "theme/argb.h"

namespace lunvo::app::theme {

struct Scheme;

// The colour with its alpha replaced by opacity (0..1).
Argb withOpacity(Argb c, double opacity);
inline Argb toLight(Argb c) { return withOpacity(c, 0.8); }
inline Argb toLighter(Argb c) { return withOpacity(c, 0.6); }
inline Argb toSoft(Argb c) { return withOpacity(c, 0.15); }

// Every channel (alpha included) moved by t (0..1, clamped) from a towards b.
Argb lerp(Argb a, Argb b, double t);
// The colour mixed by fraction towards white in a dark theme, towards black in a light one.
Argb blendDarken(Argb c, bool darkTheme, double fraction);
// The colour with its HSL lightness lowered by 0.05 (kept within 0..1); alpha kept.
Argb darken(Argb c);

// Unchanged when pureBlack is false; otherwise black surface and background, and a surface
// container darkened as above so cards still stand apart from the page.
Scheme toPureBlack(const Scheme& s, bool pureBlack);

}  // namespace lunvo::app::theme
