/*
 * Offers lookup and loading as free functions over the same AppLocalizations state, so a load here
 * changes what later lookups return.
 */
#include "l10n/catalogue_hooks.h"

#include <QLocale>

#include "l10n/app_localizations.h"

namespace lunvo::app::l10n {

std::string catalogueText(std::string_view key) {
  QString k = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
  if (auto t = AppLocalizations::find(k)) { return t->toStdString(); }
  if (auto t = AppLocalizations::englishText(k)) { return t->toStdString(); }
  return std::string(key);
}

void loadCatalogue(const std::optional<other::Locale>& locale) {
  auto l = locale ? locale : other::getLocaleForString(QLocale().name().toStdString());
  // A platform name that does not parse ends as en_US.
  AppLocalizations::load(l.value_or(other::Locale{"en", std::nullopt, "US"}));
}

}  // namespace lunvo::app::l10n
