/*
 * Works out each list edit on a copy of the owner's list and returns it. Editing and removing
 * share one search by identity; moving goes by index alone.
 */
#include "views/kit_list_ops.h"

#include <QVariantMap>

namespace lunvo::app::views {
namespace {

qsizetype firstMatch(const QVariantList& items, const QVariant& wanted) {
  const QString id = kitItemIdentity(wanted);
  // Stops at the first match, so with the texts "a", "b", "a" only index 0 is found for "a".
  for (qsizetype i = 0; i < items.size(); ++i) {
    if (kitItemIdentity(items[i]) == id) return i;
  }
  return -1;
}

}  // namespace

QString kitItemIdentity(const QVariant& item) {
  // A map without "key" has the empty text as its identity.
  if (item.typeId() == QMetaType::QVariantMap) return item.toMap().value(QStringLiteral("key")).toString();
  return item.toString();
}

QVariantList kitListAdd(const QVariantList& items, const QVariant& item) {
  QVariantList next = items;
  next.append(item);
  return next;
}

QVariantList kitListEdit(const QVariantList& items, const QVariant& edited, const QVariant& result) {
  QVariantList next = items;
  const qsizetype i = firstMatch(items, edited);
  if (i >= 0) next[i] = result;
  return next;
}

QVariantList kitListRemove(const QVariantList& items, const QVariant& removed) {
  QVariantList next = items;
  const qsizetype i = firstMatch(items, removed);
  if (i >= 0) next.removeAt(i);
  return next;
}

QVariantList kitListMove(const QVariantList& items, int from, int to) {
  QVariantList next = items;
  // Checked first because QList::move requires both indices to be within the list; an empty list
  // refuses every move.
  if (from < 0 || to < 0 || from >= items.size() || to >= items.size()) return next;
  next.move(from, to);
  return next;
}

}  // namespace lunvo::app::views
