#pragma once
// The catalogue's generated data: one sorted list of key and text pairs per message table, and
// the getters' built-in defaults. Defined by the generated app_localizations_data.cpp.
#include <cstddef>

namespace lunvo::app::l10n::data {

struct MessageEntry {
  const char16_t* key;
  const char16_t* text;
};

struct TableData {
  const char16_t* name;          // the table's locale name, one of the eight catalogue locales
  const MessageEntry* entries;   // sorted by key (UTF-16 code units), no key twice
  std::size_t count;
  // The pairs the table writes: one more than count for each key it writes twice with the same
  // text, which the generated list keeps once.
  std::size_t pairs;
};

extern const TableData kTables[];
extern const std::size_t kTableCount;
// Every getter's key with its built-in default (the English text, or for some keys the key
// itself), sorted by key.
extern const TableData kDefaults;

}  // namespace lunvo::app::l10n::data
