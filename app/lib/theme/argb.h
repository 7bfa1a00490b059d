#pragma once
// Colours as 32-bit ARGB numbers (alpha in the top byte), the form the settings store and the
// colour maths below work on; QML gets them as "#rrggbb" or "#aarrggbb" texts.
#include <cstdint>

#include <QString>

namespace lunvo::app::theme {

struct Argb {
  std::uint32_t value = 0xff000000u;

  static constexpr Argb fromRgb(int r, int g, int b, int a = 255) {
    return Argb{(static_cast<std::uint32_t>(a & 0xff) << 24) | (static_cast<std::uint32_t>(r & 0xff) << 16) |
                (static_cast<std::uint32_t>(g & 0xff) << 8) | static_cast<std::uint32_t>(b & 0xff)};
  }
  constexpr int alpha() const { return static_cast<int>((value >> 24) & 0xff); }
  constexpr int red() const { return static_cast<int>((value >> 16) & 0xff); }
  constexpr int green() const { return static_cast<int>((value >> 8) & 0xff); }
  constexpr int blue() const { return static_cast<int>(value & 0xff); }
  constexpr Argb withAlpha(int a) const { return fromRgb(red(), green(), blue(), a); }
  constexpr Argb opaque() const { return withAlpha(255); }

  friend constexpr bool operator==(Argb, Argb) = default;
};

// "#rrggbb" for an opaque colour, "#aarrggbb" (the form QML reads) otherwise.
QString toHexText(Argb c);
// "#rrggbb" whatever the alpha.
QString toRgbText(Argb c);

}  // namespace lunvo::app::theme
