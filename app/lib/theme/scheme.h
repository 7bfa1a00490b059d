#pragma once
// The colour roles of a scheme, computed from one source colour: tonal palettes of its hue, and
// each role a fixed tone of one palette in the light and in the dark scheme.
#include "theme/argb.h"

namespace lunvo::app::theme {

// A line of constant HCT hue and chroma; tone(t) is that line at tone t (0 black .. 100 white).
class TonalPalette {
public:
  TonalPalette(double hue, double chroma) : m_hue(hue), m_chroma(chroma) {}
  Argb tone(double t) const;
  double hue() const { return m_hue; }
  double chroma() const { return m_chroma; }

private:
  double m_hue;
  double m_chroma;
};

// How a seed becomes the palettes. Tonal spot is Material's default: calm, seed-coloured.
enum class SchemeVariant { tonalSpot, neutral };

struct Scheme {
  bool dark = false;
  Argb primary, onPrimary, primaryContainer, onPrimaryContainer, inversePrimary;
  Argb secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  Argb tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  Argb error, onError, errorContainer, onErrorContainer;
  Argb surface, onSurface, surfaceVariant, onSurfaceVariant;
  Argb surfaceDim, surfaceBright;
  Argb surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
      surfaceContainerHighest;
  Argb surfaceTint;
  Argb inverseSurface, onInverseSurface;
  Argb outline, outlineVariant;
  Argb shadow, scrim;
  Argb background, onBackground;

  friend bool operator==(const Scheme&, const Scheme&) = default;
};

Scheme SchemeFromSeed(Argb seed, bool dark, SchemeVariant variant = SchemeVariant::tonalSpot);

// The application's schemes: the primary colour is the source colour itself with white on it, and the dark
// scheme is made pure black on request (the light scheme never is). Its own source colours are an orange
// for light and a brighter one for dark.
inline constexpr Argb kLightSeed{0xffe36419u};
inline constexpr Argb kDarkSeed{0xffee7a2eu};
constexpr Argb defaultSeed(bool dark) { return dark ? kDarkSeed : kLightSeed; }
Scheme appScheme(Argb seed, bool dark, bool pureBlack, SchemeVariant variant = SchemeVariant::tonalSpot);

// Stable names for the variants ("tonalSpot", ...), for settings and QML; unknown names give none.
const char* schemeVariantName(SchemeVariant v);
bool schemeVariantFromName(const QString& name, SchemeVariant* out);

}  // namespace lunvo::app::theme
