#pragma once
// What Qt 6.4's Material style (a Material 2 style) can take of a Material 3 scheme.
#include "theme/argb.h"

namespace lunvo::app::theme {

struct Scheme;

struct QtMaterialColors {
  bool dark = false;  // Material.theme: Material.Dark or Material.Light
  Argb accent;        // checked and focused controls, highlights
  Argb primary;       // tool bars and tab bars
  Argb background;    // window and popup backgrounds
  Argb foreground;    // text and icons
  friend bool operator==(const QtMaterialColors&, const QtMaterialColors&) = default;
};

// Qt 6.4's Material style has four colour inputs and derives every other shade itself from the
// theme (light or dark) and those inputs, so these Material 3 roles have no place in it:
// onPrimary, primaryContainer, onPrimaryContainer, inversePrimary, secondary, onSecondary,
// secondaryContainer, onSecondaryContainer, tertiary, onTertiary, tertiaryContainer,
// onTertiaryContainer, error, onError, errorContainer, onErrorContainer, surfaceVariant,
// onSurfaceVariant, surfaceDim, surfaceBright, surfaceContainerLowest, surfaceContainerLow,
// surfaceContainer, surfaceContainerHigh, surfaceContainerHighest, surfaceTint (the style shows
// elevation with shadows, not tint), inverseSurface, onInverseSurface, outline, outlineVariant,
// shadow, scrim, onBackground (the same as foreground here). Our own QML reads them from Theme.
QtMaterialColors qtMaterialColors(const Scheme& s);

}  // namespace lunvo::app::theme
