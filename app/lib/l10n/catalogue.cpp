/*
 * Connects QML and the settings to the static state of AppLocalizations. A locale text is parsed
 * and loaded there, and the lookups read back whatever was loaded last, so Catalogue objects share
 * one current locale while each counts its own revisions.
 */
#include "l10n/catalogue.h"

#include <QLocale>
#include <vector>

#include "l10n/app_localizations.h"

namespace lunvo::app::l10n {
namespace {

std::optional<Locale> parse(const QString& text) {
  QString t = text;
  t.replace(u'-', u'_');
  return other::getLocaleForString(t.toStdString());
}

}  // namespace

Catalogue::Catalogue(QObject* parent) : QObject(parent) {}

QString Catalogue::locale() const { return AppLocalizations::currentLocaleName(); }

Qt::LayoutDirection Catalogue::layoutDirection() const {
  return QLocale(locale()).textDirection() == Qt::RightToLeft ? Qt::RightToLeft : Qt::LeftToRight;
}

QString Catalogue::text(const QString& key) const {
  if (auto t = AppLocalizations::find(key)) { return *t; }
  if (auto t = AppLocalizations::englishText(key)) { return *t; }
  return key;
}

void Catalogue::setLocale(const QString& locale) {
  // A text that is no locale (four parts) is taken as a bare language, which no table serves.
  Locale l = parse(locale).value_or(Locale{locale.toStdString(), std::nullopt, std::nullopt});
  AppLocalizations::load(l);
  // The table is loaded and the revision raised before the signal, so bindings that rerun on it
  // already read the new texts.
  ++revision_;
  Q_EMIT changed();
}

QString Catalogue::resolve(const QString& configured, const QStringList& preferred) {
  std::vector<Locale> list;
  if (!configured.isEmpty()) {
    if (auto l = parse(configured)) { list.push_back(*l); }
  }
  // The preferred locales count only when the configured text gave no locale; those that do not
  // parse are dropped.
  if (list.empty()) {
    for (const auto& p : preferred) {
      if (auto l = parse(p)) { list.push_back(*l); }
    }
  }
  return AppLocalizations::localeName(AppLocalizations::resolveLocale(list));
}

}  // namespace lunvo::app::l10n
