/*
 * Turns what QML passes into plain Qt values, hands them to the list and validator functions of
 * views, and returns what those answer. No state is kept between calls, and the list operations
 * leave the caller's list alone and answer with another one, so the caller has to store the result
 * itself.
 */
#include "kit_qml.h"

#include <QColor>
#include <QJSValue>

#include "views/kit_list_ops.h"
#include "views/kit_validators.h"

namespace lunvo::app::ui {

namespace views = lunvo::app::views;

namespace {

// QML hands JavaScript objects and arrays over as QJSValue: the list operations work on
// plain maps and lists.
QVariant plain(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QJSValue>()) return v.value<QJSValue>().toVariant();
  return v;
}

// Keeps the order and number of the rows, so the positions given to listMove() still name the same
// rows.
QVariantList plainList(const QVariantList& items) {
  QVariantList out;
  out.reserve(items.size());
  for (const QVariant& item : items) out.append(plain(item));
  return out;
}

}  // namespace

QVariantMap KitLogic::check(const QString& field, const QString& text) const {
  views::KitCheck result;
  if (const auto f = views::kitFieldFromName(field)) result = views::kitCheck(*f, text);
  return {{QStringLiteral("ok"), result.ok}, {QStringLiteral("text"), result.text},
          {QStringLiteral("key"), result.key}};
}

QString KitLogic::identity(const QVariant& item) const { return views::kitItemIdentity(plain(item)); }

QVariantList KitLogic::listAdd(const QVariantList& items, const QVariant& item) const {
  return views::kitListAdd(plainList(items), plain(item));
}

QVariantList KitLogic::listEdit(const QVariantList& items, const QVariant& edited,
                                const QVariant& result) const {
  return views::kitListEdit(plainList(items), plain(edited), plain(result));
}

QVariantList KitLogic::listRemove(const QVariantList& items, const QVariant& removed) const {
  return views::kitListRemove(plainList(items), plain(removed));
}

QVariantList KitLogic::listMove(const QVariantList& items, int from, int to) const {
  return views::kitListMove(plainList(items), from, to);
}

QString KitLogic::viewMode(double width) const {
  // Both limits are inclusive: 600 is mobile, 600.5 and 840 are laptop, 840.5 is desktop.
  if (width <= 600) return QStringLiteral("mobile");
  if (width <= 840) return QStringLiteral("laptop");
  return QStringLiteral("desktop");
}

QString KitLogic::alpha(const QString& color, double opacity) const {
  QColor c = QColor::fromString(color);
  // Text Qt can't read as a colour comes back as it was, without the opacity.
  if (!c.isValid()) return color;
  // The opacity is clamped first: "#ff0000" at 1.5 gives "#ffff0000", at -1 "#00ff0000".
  c.setAlphaF(static_cast<float>(qBound(0.0, opacity, 1.0)));
  return c.name(QColor::HexArgb);
}

}  // namespace lunvo::app::ui
