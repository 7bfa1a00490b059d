/*
 * Checks the list helpers for adding, editing, removing and moving an item, each of which takes a
 * list and returns the resulting one. Items are plain texts or maps with a key and a value. Edit
 * and remove look for the first item of the same identity, which for a map is its key alone.
 */
#include "views/kit_list_ops.h"

#include <QVariantMap>

#include <gtest/gtest.h>

namespace lunvo::app::views {
namespace {

QVariant entry(const char* key, const char* value) {
  return QVariantMap{{QStringLiteral("key"), QString::fromUtf8(key)},
                     {QStringLiteral("value"), QString::fromUtf8(value)}};
}

QVariantList texts(std::initializer_list<const char*> list) {
  QVariantList out;
  for (const char* s : list) out.append(QString::fromUtf8(s));
  return out;
}

TEST(KitListOps, AddAppendsEvenACopy) {
  const QVariantList items = texts({"a", "b"});
  EXPECT_EQ(kitListAdd(items, QStringLiteral("a")), texts({"a", "b", "a"}));
  EXPECT_EQ(items, texts({"a", "b"}));  // the owner's list is left as it was
  EXPECT_EQ(kitListAdd({}, QStringLiteral("x")), texts({"x"}));
}

TEST(KitListOps, EditReplacesTheFirstMatchOnly) {
  EXPECT_EQ(kitListEdit(texts({"a", "b", "a"}), QStringLiteral("a"), QStringLiteral("c")),
            texts({"c", "b", "a"}));
  // Without a match the list comes back unchanged; the new item is not appended.
  EXPECT_EQ(kitListEdit(texts({"a", "b"}), QStringLiteral("z"), QStringLiteral("c")), texts({"a", "b"}));
}

TEST(KitListOps, EntriesMatchByKey) {
  // Two entries under one key: editing or deleting the second changes the first.
  const QVariantList items{entry("k", "1"), entry("k", "2"), entry("j", "3")};
  EXPECT_EQ(kitListEdit(items, entry("k", "2"), entry("k", "9")),
            (QVariantList{entry("k", "9"), entry("k", "2"), entry("j", "3")}));
  // The entry passed has the value "2", yet the one with "1" goes, being the first under "k".
  EXPECT_EQ(kitListRemove(items, entry("k", "2")), (QVariantList{entry("k", "2"), entry("j", "3")}));
  EXPECT_EQ(kitItemIdentity(entry("k", "2")), QStringLiteral("k"));
}

TEST(KitListOps, RemoveFirstMatchAndTheLast) {
  EXPECT_EQ(kitListRemove(texts({"a", "b", "a"}), QStringLiteral("a")), texts({"b", "a"}));
  EXPECT_EQ(kitListRemove(texts({"a"}), QStringLiteral("a")), QVariantList{});
  EXPECT_EQ(kitListRemove(texts({"a"}), QStringLiteral("q")), texts({"a"}));
}

// The target index counts after the item is taken out: moving 0 to 2 leaves b, c, d and puts a at
// index 2.
TEST(KitListOps, MoveWithinRange) {
  const QVariantList items = texts({"a", "b", "c", "d"});
  EXPECT_EQ(kitListMove(items, 0, 2), texts({"b", "c", "a", "d"}));
  EXPECT_EQ(kitListMove(items, 3, 0), texts({"d", "a", "b", "c"}));
  EXPECT_EQ(kitListMove(items, 1, 1), items);
  EXPECT_EQ(kitListMove(items, -1, 2), items);
  // With four items the last valid index is 3, so 4 changes nothing.
  EXPECT_EQ(kitListMove(items, 0, 4), items);
}

}  // namespace
}  // namespace lunvo::app::views
