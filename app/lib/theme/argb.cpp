/*
 * Writes colours as lowercase hex text, two zero-padded digits per channel; alpha leads, but only
 * in toHexText and only when below 255.
 */
#include "theme/argb.h"

namespace lunvo::app::theme {

namespace {
QString hex2(int v) { return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')); }
}  // namespace

QString toRgbText(Argb c) { return QLatin1Char('#') + hex2(c.red()) + hex2(c.green()) + hex2(c.blue()); }

QString toHexText(Argb c) {
  if (c.alpha() == 255) { return toRgbText(c); }
  return QLatin1Char('#') + hex2(c.alpha()) + hex2(c.red()) + hex2(c.green()) + hex2(c.blue());
}

}  // namespace lunvo::app::theme
