#pragma once
// Country flags for node names: a fixed, ordered table of country keys (two-letter code, then
// English names in capitals, then Chinese names), tried in table order against the name in
// capitals; the first key that stands as a word in it, or a two-character key that starts it
// followed by a hyphen or a digit, gives the flag. Word boundaries are ASCII ones (letters,
// digits, underscore), so a Chinese key counts as a word only between ASCII word characters.
#include <cstddef>
#include <optional>

#include <QString>

namespace lunvo::app::views {

// The two regional indicator symbols of a two-letter code ("GB" gives the British flag).
QString flagOfCode(QStringView isoCode);
// Keycap sequences, pictographs, flags and the other emoji, text-style symbols (©, ®, ™)
// included; a plain digit is not one.
bool containsEmoji(const QString& text);
// The code of the first key that matches, none when no key does or the name holds an emoji.
std::optional<QString> countryCodeOf(const QString& name);
// The text a card shows: the flag, a blank and the name as given, or the name unchanged.
QString addCountryFlag(const QString& name);

// The table's size, for checks: keys and countries.
std::size_t countryKeyCount();
std::size_t countryCount();

}  // namespace lunvo::app::views
