/*
 * Serves translated texts by key from tables compiled into the program. Loading a locale forms its
 * name, finds the table that serves it among a short list of candidate names, builds that table
 * once and registers it, then makes the name current. Each later read looks the current name up
 * again through the same candidates, with a one-entry cache in front, and falls back to the
 * caller's default when nothing is found. All of this shares one process-wide state without locks,
 * so calls must stay on one thread.
 */
#include "l10n/app_localizations.h"

#include <algorithm>
#include <map>
#include <memory>

#include <QHash>

#include "l10n/message_data.h"

namespace lunvo::app::l10n {
namespace {

// The finder's names, compared by exact, case-sensitive equality in this order.
const char16_t* const kCatalogueNames[] = {u"en", u"fa", u"ja", u"ko", u"ru", u"vi", u"zh_CN", u"zh_TW"};

struct Table {
  QString name;
  QHash<QString, QString> messages;
};

// The registry and the cache only borrow their tables; built owns them. A table must therefore
// never be dropped from built while either still points to it.
struct State {
  QString currentName = QStringLiteral("en_US");
  bool initialised = false;                      // the registry exists
  std::map<QString, const Table*> registry;      // entries are added, never removed
  std::map<QString, std::unique_ptr<Table>> built;  // each table built once per process
  bool cacheValid = false;
  QString cacheName;
  const Table* cacheTable = nullptr;
  int builds = 0;
};

// Constructed on the first call, so it is ready even for code that runs while other globals are
// being initialised.
State& state() {
  static State s;
  return s;
}

const data::TableData* tableData(const QString& name) {
  for (std::size_t i = 0; i < data::kTableCount; ++i) {
    if (name == QStringView(data::kTables[i].name)) { return &data::kTables[i]; }
  }
  return nullptr;
}

bool isCatalogueName(const QString& name) {
  return std::any_of(std::begin(kCatalogueNames), std::end(kCatalogueNames),
                     [&](const char16_t* n) { return name == QStringView(n); });
}

// The binary search needs the entries sorted by key in the order QStringView::compare uses.
// Entries out of order would make existing keys look absent, with no error.
std::optional<QString> findIn(const data::TableData& t, const QString& key) {
  auto end = t.entries + t.count;
  auto it = std::lower_bound(t.entries, end, key, [](const data::MessageEntry& e, const QString& k) {
    return QStringView(e.key).compare(k) < 0;
  });
  // lower_bound stops at the first key not less than the wanted one, which may be a different key,
  // so equality is tested as well.
  if (it == end || QStringView(it->key) != key) { return std::nullopt; }
  return QString::fromUtf16(it->text);
}

qsizetype separatorIndex(const QString& name) {
  for (qsizetype i = 0; i < name.size(); ++i) {
    if (name[i] == u'_' || name[i] == u'-') { return i; }
  }
  return -1;
}

// The names a table is looked for under, in order: the name, its canonical form, language and
// region without the script, the language alone in lower case.
QStringList candidates(const QString& name) {
  QStringList out{name};
  QString canonical = AppLocalizations::canonicalLocaleName(name);
  out << canonical;
  auto parts = canonical.split(u'_');
  // For zh_Hans_CN the list becomes zh_Hans_CN twice, then zh_CN, then zh. Repeats do no harm,
  // because the searches stop at the first hit.
  if (parts.size() == 3 && parts[1].size() == 4) { out << parts[0] + u'_' + parts[2]; }
  qsizetype sep = separatorIndex(name);
  out << (sep < 0 ? name : name.left(sep)).toLower();
  return out;
}

// Requires a name for which tableData finds data, as d is used without a check; initializeMessages
// tests this first. The returned pointer stays good because the map holds each table through a
// unique_ptr and nothing erases from it.
const Table* build(const QString& name) {
  auto& s = state();
  if (auto it = s.built.find(name); it != s.built.end()) { return it->second.get(); }
  const data::TableData* d = tableData(name);
  auto table = std::make_unique<Table>();
  table->name = name;
  table->messages.reserve(static_cast<qsizetype>(d->count));
  for (std::size_t i = 0; i < d->count; ++i) {
    table->messages.insert(QString::fromUtf16(d->entries[i].key), QString::fromUtf16(d->entries[i].text));
  }
  ++s.builds;
  return s.built.emplace(name, std::move(table)).first->second.get();
}

// A miss is cached too, as a null table, so an unserved locale does not repeat the search on every
// read. cacheValid is what tells that null from an empty cache.
const Table* tableForCurrent() {
  auto& s = state();
  if (s.cacheValid && s.cacheName == s.currentName) { return s.cacheTable; }
  const Table* found = nullptr;
  for (const auto& c : candidates(s.currentName)) {
    if (auto it = s.registry.find(c); it != s.registry.end()) {
      found = it->second;
      break;
    }
  }
  s.cacheValid = true;
  s.cacheName = s.currentName;
  s.cacheTable = found;
  return found;
}

}  // namespace

QString AppLocalizations::localeName(const Locale& locale) {
  QString name = QString::fromStdString(locale.language);
  // An absent region and an empty one differ: zh with script Hans gives zh_Hans when the region is
  // absent, but plain zh when it is empty.
  if (locale.country && locale.country->empty()) { return name; }
  if (locale.script && !locale.script->empty()) { name += u'_' + QString::fromStdString(*locale.script); }
  if (locale.country) { name += u'_' + QString::fromStdString(*locale.country); }
  return name;
}

QString AppLocalizations::canonicalLocaleName(const QString& name) {
  qsizetype sep = separatorIndex(name);
  if (sep < 0) { return name; }
  QString rest = name.mid(sep + 1);
  // The length is that of everything after the first separator: cn becomes CN, while in zh_Hans_cn
  // the rest has 7 characters and the region keeps its lower case.
  if (rest.size() < 4) { rest = rest.toUpper(); }
  return name.left(sep) + u'_' + rest;
}

bool AppLocalizations::initializeMessages(const QString& localeName) {
  QString found;
  for (const auto& c : candidates(localeName)) {
    // The name must be in the fixed list and also have data, which guarantees build a table to
    // read. zh_HK fails here, since neither zh_HK nor zh is in the list.
    if (isCatalogueName(c) && tableData(c)) {
      found = c;
      break;
    }
  }
  if (found.isEmpty()) { return false; }
  auto& s = state();
  s.initialised = true;
  if (!s.registry.contains(found)) {
    const Table* t = build(found);
    s.registry[found] = t;
    s.registry[canonicalLocaleName(found)] = t;
    s.cacheValid = false;  // a name cached as unserved may be served now
  }
  return true;
}

AppLocalizations AppLocalizations::load(const Locale& locale) {
  QString name = canonicalLocaleName(localeName(locale));
  initializeMessages(name);
  // Set even when no table was found. Tables registered earlier stay registered, but reads search
  // by the new name, so they are not used for a locale they do not serve. The cache needs no reset
  // here because it compares names.
  state().currentName = name;
  return current();
}

const AppLocalizations& AppLocalizations::current() {
  static const AppLocalizations accessor;
  return accessor;
}

QString AppLocalizations::currentLocaleName() { return state().currentName; }

const std::vector<Locale>& AppLocalizations::supportedLocales() {
  static const std::vector<Locale> locales{
      {"en", std::nullopt, std::nullopt}, {"fa", std::nullopt, std::nullopt},
      {"ja", std::nullopt, std::nullopt}, {"ko", std::nullopt, std::nullopt},
      {"ru", std::nullopt, std::nullopt}, {"vi", std::nullopt, std::nullopt},
      {"zh", std::nullopt, "CN"},         {"zh", std::nullopt, "TW"}};
  return locales;
}

// Wider than what load can serve: zh_HK passes, yet loading it finds no table. resolveLocale turns
// it into zh_CN, which has one.
bool AppLocalizations::isSupported(const Locale& locale) {
  const auto& all = supportedLocales();
  return std::any_of(all.begin(), all.end(), [&](const Locale& l) { return l.language == locale.language; });
}

Locale AppLocalizations::resolveLocale(const std::vector<Locale>& preferred) {
  const auto& supported = supportedLocales();
  auto first = [&](auto pred) -> std::optional<Locale> {
    auto it = std::find_if(supported.begin(), supported.end(), pred);
    if (it == supported.end()) { return std::nullopt; }
    return *it;
  };
  std::optional<Locale> byLanguage, byCountry;
  for (std::size_t i = 0; i < preferred.size(); ++i) {
    const Locale& user = preferred[i];
    // Names are compared rather than fields, so a locale with an empty region equals one with the
    // language alone.
    if (auto m = first([&](const Locale& l) { return localeName(l) == localeName(user); })) { return *m; }
    if (user.script) {
      if (auto m = first([&](const Locale& l) { return l.language == user.language && l.script == user.script; })) {
        return *m;
      }
    }
    if (user.country) {
      if (auto m = first([&](const Locale& l) { return l.language == user.language && l.country == user.country; })) {
        return *m;
      }
    }
    // Reached only after the current choice failed its closer matches, so a language match
    // remembered from an earlier choice wins over a looser match now.
    if (byLanguage) { return *byLanguage; }
    if (auto m = first([&](const Locale& l) { return l.language == user.language; })) {
      byLanguage = m;
      // A language-only match of the first choice wins at once, unless the next choice has the
      // same language and may match better (zh_HK then zh_TW gives zh_TW).
      bool nextSameLanguage = i + 1 < preferred.size() && preferred[i + 1].language == user.language;
      if (i == 0 && !nextSameLanguage) { return *byLanguage; }
    }
    // The region alone is the last resort before the default: fr_CN as the only choice gives
    // zh_CN.
    if (!byCountry && user.country) {
      byCountry = first([&](const Locale& l) { return l.country && l.country == user.country; });
    }
  }
  if (byLanguage) { return *byLanguage; }
  if (byCountry) { return *byCountry; }
  return supported.front();
}

QString AppLocalizations::message(const QString& key, const QString& fallback) {
  if (!state().initialised) { return fallback; }
  const Table* table = tableForCurrent();
  if (!table) { return fallback; }
  // An empty key means the fallback doubles as the key.
  auto it = table->messages.constFind(key.isEmpty() ? fallback : key);
  return it == table->messages.cend() ? fallback : *it;
}

QString AppLocalizations::text(const QString& key) const { return message(key, key); }

// Unlike message, this tells a missing entry from one whose text is empty, which is a valid
// translation.
std::optional<QString> AppLocalizations::find(const QString& key) {
  if (!state().initialised) { return std::nullopt; }
  const Table* table = tableForCurrent();
  if (!table) { return std::nullopt; }
  auto it = table->messages.constFind(key);
  if (it == table->messages.cend()) { return std::nullopt; }
  return *it;
}

// Reads the compiled data directly, so it works before any load and leaves tableBuildCount
// unchanged.
std::optional<QString> AppLocalizations::englishText(const QString& key) {
  const data::TableData* en = tableData(QStringLiteral("en"));
  return en ? findIn(*en, key) : std::nullopt;
}

std::optional<QString> AppLocalizations::builtInDefault(const QString& key) { return findIn(data::kDefaults, key); }

QStringList AppLocalizations::tableNames() {
  QStringList names;
  for (const char16_t* n : kCatalogueNames) {
    if (tableData(QString::fromUtf16(n))) { names << QString::fromUtf16(n); }
  }
  return names;
}

// The name must match exactly; no candidate names are tried here.
std::size_t AppLocalizations::tableSize(const QString& localeName) {
  const data::TableData* d = tableData(localeName);
  return d ? d->count : 0;
}

std::size_t AppLocalizations::tablePairCount(const QString& localeName) {
  const data::TableData* d = tableData(localeName);
  return d ? d->pairs : 0;
}

static QStringList keysOf(const data::TableData& d) {
  QStringList keys;
  keys.reserve(static_cast<qsizetype>(d.count));
  for (std::size_t i = 0; i < d.count; ++i) { keys << QString::fromUtf16(d.entries[i].key); }
  return keys;
}

QStringList AppLocalizations::tableKeys(const QString& localeName) {
  const data::TableData* d = tableData(localeName);
  return d ? keysOf(*d) : QStringList{};
}

std::size_t AppLocalizations::getterCount() { return data::kDefaults.count; }

QStringList AppLocalizations::getterKeys() { return keysOf(data::kDefaults); }

int AppLocalizations::tableBuildCount() { return state().builds; }

// Built tables and their count survive, so a test must compare counts before and after rather than
// expect a fixed number. cacheName may stay, since it is not read while cacheValid is false.
void AppLocalizations::resetForTesting() {
  auto& s = state();
  s.currentName = QStringLiteral("en_US");
  s.initialised = false;
  s.registry.clear();
  s.cacheValid = false;
  s.cacheTable = nullptr;
}

const AppLocalizations& appLocalizations() {
  static const AppLocalizations& accessor = AppLocalizations::current();
  return accessor;
}

}  // namespace lunvo::app::l10n
