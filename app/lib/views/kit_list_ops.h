#pragma once
// The list editor's operations. The editor keeps no copy of its items: each operation answers a
// new list made from the one its owner passes, and the owner stores it. An item is either a
// text or a key/value entry (a map with "key" and "value"); entries are matched by their key,
// texts by their text, always the first match.
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace lunvo::app::views {

// What an item is matched by: an entry's key, or the text itself.
QString kitItemIdentity(const QVariant& item);

// Appends, duplicates included.
QVariantList kitListAdd(const QVariantList& items, const QVariant& item);
// Replaces the first item matching `edited` with `result`; unchanged when none matches.
QVariantList kitListEdit(const QVariantList& items, const QVariant& edited, const QVariant& result);
// Removes the first item matching `removed`; unchanged when none matches.
QVariantList kitListRemove(const QVariantList& items, const QVariant& removed);
// Moves the item at `from` to index `to` (the others shift); unchanged when either index is out
// of range.
QVariantList kitListMove(const QVariantList& items, int from, int to);

}  // namespace lunvo::app::views
