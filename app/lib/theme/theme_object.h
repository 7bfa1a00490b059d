/*
 * Exposes the theme to QML as read-only colour texts beside a few writable settings. Setters store
 * a setting and have the whole scheme recomputed; the getters then only format fields of that
 * stored scheme, so all roles read between two changes belong together. The colours for Qt's
 * Material style are derived from the same scheme on each read. Each seed is kept for its own
 * mode, so switching between light and dark also switches the source colour.
 */
#pragma once
// The theme as QML sees it: every colour role of the current scheme as a "#rrggbb" text, the
// four colours and the light/dark theme for Qt's Material style, and one changed signal for any
// change of seed, light/dark, pure black or scheme variant.
#include <QObject>
#include <QString>

#include "common/enums.h"
#include "theme/material2.h"
#include "theme/scheme.h"

namespace lunvo::app::theme {

// Whether a theme mode shows the dark scheme, given the system's own light/dark setting.
constexpr bool isDarkMode(ThemeMode mode, bool systemDark) {
  // The system's setting counts only in system mode: dark mode gives true even on a light system,
  // and a mode that is neither gives false even on a dark one.
  return mode == ThemeMode::dark || (mode == ThemeMode::system && systemDark);
}

// The property names are what QML binds to, so renaming one breaks bindings that the C++ compiler
// does not see. A new role needs a field in Scheme, a property with the changed signal and a
// getter below.
class ThemeObject : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(bool pureBlack READ pureBlack WRITE setPureBlack NOTIFY changed)
  Q_PROPERTY(QString schemeVariant READ schemeVariantText WRITE setSchemeVariantText NOTIFY changed)
  Q_PROPERTY(QString seed READ seedText NOTIFY changed)
  // How long a change of theme takes to animate, in milliseconds.
  Q_PROPERTY(int animationDuration READ animationDuration CONSTANT)
  Q_PROPERTY(QString primary READ primary NOTIFY changed)
  Q_PROPERTY(QString onPrimary READ onPrimary NOTIFY changed)
  Q_PROPERTY(QString primaryContainer READ primaryContainer NOTIFY changed)
  Q_PROPERTY(QString onPrimaryContainer READ onPrimaryContainer NOTIFY changed)
  Q_PROPERTY(QString inversePrimary READ inversePrimary NOTIFY changed)
  Q_PROPERTY(QString secondary READ secondary NOTIFY changed)
  Q_PROPERTY(QString onSecondary READ onSecondary NOTIFY changed)
  Q_PROPERTY(QString secondaryContainer READ secondaryContainer NOTIFY changed)
  Q_PROPERTY(QString onSecondaryContainer READ onSecondaryContainer NOTIFY changed)
  Q_PROPERTY(QString tertiary READ tertiary NOTIFY changed)
  Q_PROPERTY(QString onTertiary READ onTertiary NOTIFY changed)
  Q_PROPERTY(QString tertiaryContainer READ tertiaryContainer NOTIFY changed)
  Q_PROPERTY(QString onTertiaryContainer READ onTertiaryContainer NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString onError READ onError NOTIFY changed)
  Q_PROPERTY(QString errorContainer READ errorContainer NOTIFY changed)
  Q_PROPERTY(QString onErrorContainer READ onErrorContainer NOTIFY changed)
  Q_PROPERTY(QString surface READ surface NOTIFY changed)
  Q_PROPERTY(QString onSurface READ onSurface NOTIFY changed)
  Q_PROPERTY(QString surfaceVariant READ surfaceVariant NOTIFY changed)
  Q_PROPERTY(QString onSurfaceVariant READ onSurfaceVariant NOTIFY changed)
  Q_PROPERTY(QString surfaceDim READ surfaceDim NOTIFY changed)
  Q_PROPERTY(QString surfaceBright READ surfaceBright NOTIFY changed)
  Q_PROPERTY(QString surfaceContainerLowest READ surfaceContainerLowest NOTIFY changed)
  Q_PROPERTY(QString surfaceContainerLow READ surfaceContainerLow NOTIFY changed)
  Q_PROPERTY(QString surfaceContainer READ surfaceContainer NOTIFY changed)
  Q_PROPERTY(QString surfaceContainerHigh READ surfaceContainerHigh NOTIFY changed)
  Q_PROPERTY(QString surfaceContainerHighest READ surfaceContainerHighest NOTIFY changed)
  Q_PROPERTY(QString surfaceTint READ surfaceTint NOTIFY changed)
  Q_PROPERTY(QString inverseSurface READ inverseSurface NOTIFY changed)
  Q_PROPERTY(QString onInverseSurface READ onInverseSurface NOTIFY changed)
  Q_PROPERTY(QString outline READ outline NOTIFY changed)
  Q_PROPERTY(QString outlineVariant READ outlineVariant NOTIFY changed)
  Q_PROPERTY(QString shadow READ shadow NOTIFY changed)
  Q_PROPERTY(QString scrim READ scrim NOTIFY changed)
  Q_PROPERTY(QString background READ background NOTIFY changed)
  Q_PROPERTY(QString onBackground READ onBackground NOTIFY changed)
  Q_PROPERTY(QString accent READ accent NOTIFY changed)
  Q_PROPERTY(QString materialPrimary READ materialPrimary NOTIFY changed)
  Q_PROPERTY(QString materialBackground READ materialBackground NOTIFY changed)
  Q_PROPERTY(QString materialForeground READ materialForeground NOTIFY changed)

public:
  static constexpr int kAnimationMs = 200;

  explicit ThemeObject(QObject* parent = nullptr);

  // The reference lasts as long as this object, but the next effective change overwrites what it
  // refers to. Take a copy to compare the colours before and after.
  const Scheme& scheme() const { return m_scheme; }
  // Built anew on each call, so there is no second set of colours to keep in step with the scheme.
  QtMaterialColors material() const { return qtMaterialColors(m_scheme); }

  bool dark() const { return m_dark; }
  bool pureBlack() const { return m_pureBlack; }
  SchemeVariant schemeVariant() const { return m_variant; }
  QString schemeVariantText() const { return QString::fromLatin1(schemeVariantName(m_variant)); }
  // The source colour of the scheme in use (the dark one while dark).
  Argb seed() const { return m_dark ? m_darkSeed : m_lightSeed; }
  // The seed of the current mode only: after setSeeds with two different colours this text changes
  // when dark is switched.
  QString seedText() const { return toHexText(seed()); }
  int animationDuration() const { return kAnimationMs; }

  // One seed for both schemes; setSeeds gives each its own. Alpha is ignored.
  void setSeed(Argb seed);
  // A new seed for the mode not in use is stored and signalled as well, though the visible colours
  // stay the same until the mode changes.
  void setSeeds(Argb light, Argb dark);
  // Changes the seed in use along with the tones. With the default seeds, primary goes from
  // 0xffe36419 to 0xffee7a2e.
  void setDark(bool dark);
  // May be set while light: the colours do not change then, but the setting is kept, announced and
  // applied once dark is on.
  void setPureBlack(bool on);
  void setSchemeVariant(SchemeVariant v);
  // Unknown names are ignored.
  void setSchemeVariantText(const QString& name);
  // Mode and system setting together, as the theme settings give them.
  void setThemeMode(ThemeMode mode, bool systemDark) { setDark(isDarkMode(mode, systemDark)); }

  // The seed itself, not a tone of its palette, because appScheme puts it there; it therefore
  // equals the seed text.
  QString primary() const { return toHexText(m_scheme.primary); }
  // White in both modes, set by appScheme together with primary.
  QString onPrimary() const { return toHexText(m_scheme.onPrimary); }
  QString primaryContainer() const { return toHexText(m_scheme.primaryContainer); }
  QString onPrimaryContainer() const { return toHexText(m_scheme.onPrimaryContainer); }
  QString inversePrimary() const { return toHexText(m_scheme.inversePrimary); }
  QString secondary() const { return toHexText(m_scheme.secondary); }
  QString onSecondary() const { return toHexText(m_scheme.onSecondary); }
  QString secondaryContainer() const { return toHexText(m_scheme.secondaryContainer); }
  QString onSecondaryContainer() const { return toHexText(m_scheme.onSecondaryContainer); }
  QString tertiary() const { return toHexText(m_scheme.tertiary); }
  QString onTertiary() const { return toHexText(m_scheme.onTertiary); }
  QString tertiaryContainer() const { return toHexText(m_scheme.tertiaryContainer); }
  QString onTertiaryContainer() const { return toHexText(m_scheme.onTertiaryContainer); }
  QString error() const { return toHexText(m_scheme.error); }
  QString onError() const { return toHexText(m_scheme.onError); }
  QString errorContainer() const { return toHexText(m_scheme.errorContainer); }
  QString onErrorContainer() const { return toHexText(m_scheme.onErrorContainer); }
  QString surface() const { return toHexText(m_scheme.surface); }
  QString onSurface() const { return toHexText(m_scheme.onSurface); }
  QString surfaceVariant() const { return toHexText(m_scheme.surfaceVariant); }
  QString onSurfaceVariant() const { return toHexText(m_scheme.onSurfaceVariant); }
  QString surfaceDim() const { return toHexText(m_scheme.surfaceDim); }
  QString surfaceBright() const { return toHexText(m_scheme.surfaceBright); }
  QString surfaceContainerLowest() const { return toHexText(m_scheme.surfaceContainerLowest); }
  QString surfaceContainerLow() const { return toHexText(m_scheme.surfaceContainerLow); }
  QString surfaceContainer() const { return toHexText(m_scheme.surfaceContainer); }
  QString surfaceContainerHigh() const { return toHexText(m_scheme.surfaceContainerHigh); }
  QString surfaceContainerHighest() const { return toHexText(m_scheme.surfaceContainerHighest); }
  // Not the same as primary here: it keeps the tone SchemeFromSeed computed, 40 in light and 80 in
  // dark, before the seed took primary's place.
  QString surfaceTint() const { return toHexText(m_scheme.surfaceTint); }
  QString inverseSurface() const { return toHexText(m_scheme.inverseSurface); }
  QString onInverseSurface() const { return toHexText(m_scheme.onInverseSurface); }
  QString outline() const { return toHexText(m_scheme.outline); }
  QString outlineVariant() const { return toHexText(m_scheme.outlineVariant); }
  // Tone 0 in both modes, as is scrim, so neither follows the light and dark switch.
  QString shadow() const { return toHexText(m_scheme.shadow); }
  QString scrim() const { return toHexText(m_scheme.scrim); }
  QString background() const { return toHexText(m_scheme.background); }
  QString onBackground() const { return toHexText(m_scheme.onBackground); }
  // These last four go through the Material mapping instead of reading the scheme directly. Accent
  // and materialPrimary both come from primary, materialBackground from surface and
  // materialForeground from onSurface, so a change to that mapping shows up here by itself.
  QString accent() const { return toHexText(material().accent); }
  QString materialPrimary() const { return toHexText(material().primary); }
  QString materialBackground() const { return toHexText(material().background); }
  QString materialForeground() const { return toHexText(material().foreground); }

Q_SIGNALS:
  // Every property except the constant duration shares this signal, so one emission makes QML read
  // all bound ones again. It is sent after the new scheme is stored, so handlers see the new
  // colours. A handler that sets a setting to the value it already has causes no further emission.
  void changed();

private:
  // Recomputes the scheme and emits changed when it or a setting differs.
  void update(bool settingChanged);

  // These defaults are in place before the constructor's body runs, which computes the first
  // scheme from them.
  Argb m_lightSeed = kLightSeed;
  Argb m_darkSeed = kDarkSeed;
  bool m_dark = false;
  bool m_pureBlack = false;
  SchemeVariant m_variant = SchemeVariant::tonalSpot;
  // Derived from the five settings above and never set on its own. Code that changes one of them
  // must recompute it through update, or the getters go on giving the old colours.
  Scheme m_scheme;
};

}  // namespace lunvo::app::theme
