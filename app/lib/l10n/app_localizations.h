#pragma once
// The message catalogue: every text the application shows in the user's language is read here by
// message key. One table per locale (the data file messages.json, turned into code at build
// time); loading a locale makes it current for the whole process. A getter answers the current
// table's text for its key, else its built-in default (the English text, or for a few keys the
// key itself). Before any load, or while no table serves the current locale, every getter answers
// its default: a read is never a failure. UI event loop only; no locks.
#include <cstddef>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "common/other.h"

namespace lunvo::app::l10n {

using other::Locale;

class AppLocalizations {
public:
  // Makes the locale current: forms its name (language, script, region joined by "_"; the
  // language alone when the region is present but empty), puts it in canonical form, registers
  // the table that serves it (built on first use only) and sets the current locale name to that
  // name even when no table serves it. Complete when it returns; reports nothing.
  static AppLocalizations load(const Locale& locale);
  // The accessor of the last load (an accessor holds no data: all give the same texts).
  static const AppLocalizations& current();
  // Finds the table for a canonical locale name and registers it; false when none serves it.
  static bool initializeMessages(const QString& localeName);
  // "en_US" until the first load.
  static QString currentLocaleName();

  // The eight catalogue locales in the delegate's order: en, fa, ja, ko, ru, vi, zh_CN, zh_TW.
  static const std::vector<Locale>& supportedLocales();
  // True when the language is one of the eight's (the region is not looked at: zh_HK is).
  static bool isSupported(const Locale& locale);
  // The supported locale in force for the preferred locales (the configured one alone when set),
  // by the toolkit's standard resolution: exact match, language and script, language and region,
  // then the first supported locale of the language; en when nothing matches.
  static Locale resolveLocale(const std::vector<Locale>& preferred);
  // The name load forms for a locale, before canonical form.
  static QString localeName(const Locale& locale);
  // Language, "_", region upper-cased when shorter than 4 characters ("zh-cn" -> "zh_CN");
  // a 4-letter script part stays as it is.
  static QString canonicalLocaleName(const QString& name);

  // Keyed lookup: the current table's text for the key, else the key itself.
  QString text(const QString& key) const;
  // The current table's text for the key; none when uninitialised, no table or no entry.
  static std::optional<QString> find(const QString& key);
  // The English table's text, read from the built-in data (builds no table); none for no key.
  static std::optional<QString> englishText(const QString& key);
  // The getter's built-in default for a key that has a getter.
  static std::optional<QString> builtInDefault(const QString& key);

  // Tables that exist in the data, by locale name, in the finder's order.
  static QStringList tableNames();
  // Number of keys in that table's data; 0 for a locale without a table.
  static std::size_t tableSize(const QString& localeName);
  // Number of key-text pairs the table writes (a key written twice counts twice); 0 without one.
  static std::size_t tablePairCount(const QString& localeName);
  // The keys of that table's data, sorted; empty for a locale without a table.
  static QStringList tableKeys(const QString& localeName);
  static std::size_t getterCount();
  // Every getter's key, sorted.
  static QStringList getterKeys();
  // How often tables were built since the process started (each table at most once).
  static int tableBuildCount();
  // Tests only: back to the state at process start (uninitialised, "en_US", tables kept built).
  static void resetForTesting();

  // One getter per message key, named as the key ("auto" and "register" with a trailing "_").
#include "l10n/app_localizations_getters.inc"

private:
  static QString message(const QString& key, const QString& fallback);
};

// The process-wide accessor every part of the application reads texts through.
const AppLocalizations& appLocalizations();

}  // namespace lunvo::app::l10n
