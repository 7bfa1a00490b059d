/*
 * Turns a seed colour into a full set of colour roles. The seed's hue is measured in HCT, the
 * variant picks a chroma for each of six palettes, and each role is then read off a palette at one
 * tone for light and another for dark. The application's own scheme is built on top of that by
 * replacing the primary pair and, for dark, passing the result through the pure black step.
 */
#include "theme/scheme.h"

#include <cmath>

#include "theme/colors.h"
#include "theme/hct.h"

namespace lunvo::app::theme {

Argb TonalPalette::tone(double t) const { return argbFromHct(m_hue, m_chroma, t); }

namespace {

struct Palettes {
  TonalPalette primary, secondary, tertiary, neutral, neutralVariant, error;
};

// Brings a hue into 0 up to 360. fmod keeps the sign of its argument, hence the extra turn for
// negatives: 410 gives 50, -30 gives 330.
double sanitizedHue(double h) {
  h = std::fmod(h, 360.0);
  return h < 0 ? h + 360.0 : h;
}

Palettes palettesFor(Argb seed, SchemeVariant variant) {
  const Hct s = hctFromArgb(seed);
  // Fixed hue and chroma, so error colours depend neither on the seed nor on the variant.
  const TonalPalette error{25.0, 84.0};
  switch (variant) {
    case SchemeVariant::neutral:
      return Palettes{{s.hue, 12.0}, {s.hue, 8.0}, {s.hue, 16.0}, {s.hue, 2.0}, {s.hue, 2.0}, error};
    case SchemeVariant::tonalSpot:
      break;
  }
  // The tertiary hue lies 60 degrees on and may pass the full circle: a seed hue of 320 gives 20.
  return Palettes{{s.hue, 36.0}, {s.hue, 16.0}, {sanitizedHue(s.hue + 60.0), 24.0}, {s.hue, 6.0}, {s.hue, 8.0}, error};
}

}  // namespace

Scheme SchemeFromSeed(Argb seed, bool dark, SchemeVariant variant) {
  const Palettes p = palettesFor(seed, variant);
  // Light tone, dark tone.
  auto t = [dark](const TonalPalette& pal, double light, double darkTone) { return pal.tone(dark ? darkTone : light); };
  Scheme s;
  s.dark = dark;
  s.primary = t(p.primary, 40, 80);
  s.onPrimary = t(p.primary, 100, 20);
  s.primaryContainer = t(p.primary, 90, 30);
  s.onPrimaryContainer = t(p.primary, 10, 90);
  s.inversePrimary = t(p.primary, 80, 40);
  s.secondary = t(p.secondary, 40, 80);
  s.onSecondary = t(p.secondary, 100, 20);
  s.secondaryContainer = t(p.secondary, 90, 30);
  s.onSecondaryContainer = t(p.secondary, 10, 90);
  s.tertiary = t(p.tertiary, 40, 80);
  s.onTertiary = t(p.tertiary, 100, 20);
  s.tertiaryContainer = t(p.tertiary, 90, 30);
  s.onTertiaryContainer = t(p.tertiary, 10, 90);
  s.error = t(p.error, 40, 80);
  s.onError = t(p.error, 100, 20);
  s.errorContainer = t(p.error, 90, 30);
  s.onErrorContainer = t(p.error, 10, 90);
  s.surface = t(p.neutral, 98, 6);
  s.onSurface = t(p.neutral, 10, 90);
  s.surfaceVariant = t(p.neutralVariant, 90, 30);
  s.onSurfaceVariant = t(p.neutralVariant, 30, 80);
  s.surfaceDim = t(p.neutral, 87, 6);
  s.surfaceBright = t(p.neutral, 98, 24);
  s.surfaceContainerLowest = t(p.neutral, 100, 4);
  s.surfaceContainerLow = t(p.neutral, 96, 10);
  s.surfaceContainer = t(p.neutral, 94, 12);
  s.surfaceContainerHigh = t(p.neutral, 92, 17);
  s.surfaceContainerHighest = t(p.neutral, 90, 22);
  // Copied here, before appScheme replaces primary, so in the application's scheme the tint keeps
  // the palette tone.
  s.surfaceTint = s.primary;
  s.inverseSurface = t(p.neutral, 20, 90);
  s.onInverseSurface = t(p.neutral, 95, 20);
  s.outline = t(p.neutralVariant, 50, 60);
  s.outlineVariant = t(p.neutralVariant, 80, 30);
  s.shadow = p.neutral.tone(0);
  s.scrim = p.neutral.tone(0);
  s.background = s.surface;
  s.onBackground = s.onSurface;
  return s;
}

Scheme appScheme(Argb seed, bool dark, bool pureBlack, SchemeVariant variant) {
  // Alpha is dropped first because the seed itself becomes the primary colour below.
  seed = seed.opaque();
  Scheme s = SchemeFromSeed(seed, dark, variant);
  s.primary = seed;
  s.onPrimary = Argb{0xffffffffu};
  return dark ? toPureBlack(s, pureBlack) : s;
}

const char* schemeVariantName(SchemeVariant v) {
  switch (v) {
    case SchemeVariant::neutral:
      return "neutral";
    case SchemeVariant::tonalSpot:
      break;
  }
  return "tonalSpot";
}

// Compares with the names schemeVariantName gives, so both directions share one spelling. A new
// variant must be added to this list to be found. Without a match, out is left untouched.
bool schemeVariantFromName(const QString& name, SchemeVariant* out) {
  for (SchemeVariant v : {SchemeVariant::tonalSpot, SchemeVariant::neutral}) {
    if (name == QLatin1String(schemeVariantName(v))) {
      *out = v;
      return true;
    }
  }
  return false;
}

}  // namespace lunvo::app::theme
