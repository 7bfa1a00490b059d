#pragma once
// A text style as the screens adjust it: an optional colour, a weight, an optional size.
#include <cassert>
#include <optional>

#include "theme/colors.h"

namespace lunvo::app::theme {

struct TextStyle {
  std::optional<Argb> color;
  int weight = 400;
  std::optional<double> size;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// The style with its colour (if any) at 80 % and 60 % opacity.
inline TextStyle toLight(TextStyle s) {
  if (s.color) { s.color = toLight(*s.color); }
  return s;
}
inline TextStyle toLighter(TextStyle s) {
  if (s.color) { s.color = toLighter(*s.color); }
  return s;
}
inline TextStyle toBold(TextStyle s) {
  s.weight = 700;
  return s;
}
// The style's size grown by n; the style must have a size.
inline TextStyle adjustSize(TextStyle s, double n) {
  assert(s.size.has_value());
  s.size = s.size.value_or(0.0) + n;
  return s;
}

}  // namespace lunvo::app::theme
