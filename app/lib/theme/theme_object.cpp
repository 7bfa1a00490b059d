/*
 * Holds the theme settings and the scheme computed from them. Each setter notes whether its value
 * differs, stores it, then calls update, which reads the stored settings and so must come last.
 */
#include "theme/theme_object.h"

namespace lunvo::app::theme {

ThemeObject::ThemeObject(QObject* parent) : QObject(parent) {
  // Computed directly, without a signal: nothing can be connected yet.
  m_scheme = appScheme(seed(), m_dark, m_pureBlack, m_variant);
}

void ThemeObject::update(bool settingChanged) {
  if (!settingChanged) { return; }
  m_scheme = appScheme(seed(), m_dark, m_pureBlack, m_variant);
  Q_EMIT changed();
}

void ThemeObject::setSeed(Argb seed) { setSeeds(seed, seed); }

void ThemeObject::setSeeds(Argb light, Argb dark) {
  // Made opaque before the comparison, so seeds differing only in alpha count as unchanged.
  light = light.opaque();
  dark = dark.opaque();
  const bool differs = light != m_lightSeed || dark != m_darkSeed;
  m_lightSeed = light;
  m_darkSeed = dark;
  update(differs);
}

void ThemeObject::setDark(bool dark) {
  const bool differs = dark != m_dark;
  m_dark = dark;
  update(differs);
}

void ThemeObject::setPureBlack(bool on) {
  const bool differs = on != m_pureBlack;
  m_pureBlack = on;
  update(differs);
}

void ThemeObject::setSchemeVariant(SchemeVariant v) {
  const bool differs = v != m_variant;
  m_variant = v;
  update(differs);
}

void ThemeObject::setSchemeVariantText(const QString& name) {
  SchemeVariant v{};
  if (schemeVariantFromName(name, &v)) { setSchemeVariant(v); }
}

}  // namespace lunvo::app::theme
