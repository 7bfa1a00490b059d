#pragma once
// The CAM16 colour appearance model under the standard viewing conditions (D65 white, adapting
// luminance of a mid-grey background, average surround) and the HCT space built on it: CAM16 hue
// and chroma with the CIE L* lightness as "tone". Tonal palettes are lines of constant hue and
// chroma across tones, which is what makes colour roles from one seed look related.
#include "theme/argb.h"

namespace lunvo::app::theme {

struct Cam16 {
  double hue = 0;     // degrees, [0, 360)
  double chroma = 0;
  double j = 0;       // lightness
  double q = 0;       // brightness
  double m = 0;       // colourfulness
  double s = 0;       // saturation
};

Cam16 cam16FromArgb(Argb c);

// CIE L* of a colour (0 black .. 100 white) and the conversions between L* and relative luminance Y (0..100).
double lstarFromArgb(Argb c);
double yFromLstar(double lstar);
double lstarFromY(double y);

struct Hct {
  double hue = 0;
  double chroma = 0;
  double tone = 0;
};

Hct hctFromArgb(Argb c);
// The sRGB colour of the given hue and tone whose chroma is the requested one, or the largest
// chroma sRGB can show at that hue and tone when the request lies outside its gamut.
Argb argbFromHct(double hue, double chroma, double tone);

}  // namespace lunvo::app::theme
