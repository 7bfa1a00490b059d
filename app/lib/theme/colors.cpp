#include "theme/colors.h"

#include <algorithm>
#include <cmath>

#include "theme/scheme.h"

namespace lunvo::app::theme {

namespace {

int channel(double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); }

struct Hsl {
  double h, s, l;  // h in degrees, s and l in 0..1
};

Hsl hslFrom(Argb c) {
  const double r = c.red() / 255.0, g = c.green() / 255.0, b = c.blue() / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double delta = mx - mn;
  double h = 0;
  if (delta > 0) {
    if (mx == r) {
      h = 60.0 * std::fmod((g - b) / delta, 6.0);
    } else if (mx == g) {
      h = 60.0 * ((b - r) / delta + 2.0);
    } else {
      h = 60.0 * ((r - g) / delta + 4.0);
    }
  }
  if (h < 0) { h += 360.0; }
  const double l = (mx + mn) / 2.0;
  const double s = (l == 0.0 || l == 1.0) ? 0.0 : std::clamp(delta / (1.0 - std::abs(2.0 * l - 1.0)), 0.0, 1.0);
  return Hsl{h, s, l};
}

Argb fromHsl(const Hsl& x, int alpha) {
  const double chroma = (1.0 - std::abs(2.0 * x.l - 1.0)) * x.s;
  const double hp = x.h / 60.0;
  const double second = chroma * (1.0 - std::abs(std::fmod(hp, 2.0) - 1.0));
  double r = 0, g = 0, b = 0;
  if (hp < 1) {
    r = chroma, g = second;
  } else if (hp < 2) {
    r = second, g = chroma;
  } else if (hp < 3) {
    g = chroma, b = second;
  } else if (hp < 4) {
    g = second, b = chroma;
  } else if (hp < 5) {
    r = second, b = chroma;
  } else {
    r = chroma, b = second;
  }
  const double m = x.l - chroma / 2.0;
  return Argb::fromRgb(channel((r + m) * 255.0), channel((g + m) * 255.0), channel((b + m) * 255.0), alpha);
}

}  // namespace

Argb withOpacity(Argb c, double opacity) { return c.withAlpha(channel(255.0 * std::clamp(opacity, 0.0, 1.0))); }

Argb lerp(Argb a, Argb b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  auto mix = [t](int x, int y) { return channel(x + (y - x) * t); };
  return Argb::fromRgb(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()),
                       mix(a.alpha(), b.alpha()));
}

Argb blendDarken(Argb c, bool darkTheme, double fraction) {
  return lerp(c, darkTheme ? Argb{0xffffffffu} : Argb{0xff000000u}, fraction);
}

Argb darken(Argb c) {
  Hsl h = hslFrom(c);
  h.l = std::clamp(h.l - 0.05, 0.0, 1.0);
  return fromHsl(h, c.alpha());
}

Scheme toPureBlack(const Scheme& s, bool pureBlack) {
  if (!pureBlack) { return s; }
  Scheme out = s;
  out.surface = Argb{0xff000000u};
  out.background = out.surface;
  out.surfaceContainer = darken(s.surfaceContainer);
  return out;
}

}  // namespace lunvo::app::theme
