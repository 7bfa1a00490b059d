/*
 * Narrows a computed scheme to the few colours Qt's Material style accepts, with accent and
 * primary sharing one role.
 */
#include "theme/material2.h"

#include "theme/scheme.h"

namespace lunvo::app::theme {

QtMaterialColors qtMaterialColors(const Scheme& s) {
  QtMaterialColors m;
  m.dark = s.dark;
  m.accent = s.primary;
  m.primary = s.primary;
  m.background = s.surface;
  m.foreground = s.onSurface;
  return m;
}

}  // namespace lunvo::app::theme
