#include "kit_qml.h"

#include <QColor>

#include "views/kit_list_ops.h"
#include "views/kit_validators.h"

namespace lunvo::app::ui {

namespace views = lunvo::app::views;

QVariantMap KitLogic::check(const QString& field, const QString& text) const {
  views::KitCheck result;
  if (const auto f = views::kitFieldFromName(field)) result = views::kitCheck(*f, text);
  return {{QStringLiteral("ok"), result.ok}, {QStringLiteral("text"), result.text},
          {QStringLiteral("key"), result.key}};
}

QString KitLogic::identity(const QVariant& item) const { return views::kitItemIdentity(item); }

QVariantList KitLogic::listAdd(const QVariantList& items, const QVariant& item) const {
  return views::kitListAdd(items, item);
}

QVariantList KitLogic::listEdit(const QVariantList& items, const QVariant& edited,
                                const QVariant& result) const {
  return views::kitListEdit(items, edited, result);
}

QVariantList KitLogic::listRemove(const QVariantList& items, const QVariant& removed) const {
  return views::kitListRemove(items, removed);
}

QVariantList KitLogic::listMove(const QVariantList& items, int from, int to) const {
  return views::kitListMove(items, from, to);
}

QString KitLogic::viewMode(double width) const {
  if (width <= 600) return QStringLiteral("mobile");
  if (width <= 840) return QStringLiteral("laptop");
  return QStringLiteral("desktop");
}

QString KitLogic::alpha(const QString& color, double opacity) const {
  QColor c = QColor::fromString(color);
  if (!c.isValid()) return color;
  c.setAlphaF(static_cast<float>(qBound(0.0, opacity, 1.0)));
  return c.name(QColor::HexArgb);
}

}  // namespace lunvo::app::ui
