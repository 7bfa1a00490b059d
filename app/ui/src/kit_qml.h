#pragma once
// The kit's logic as QML sees it: `Kit.check("port", text)` and the list editor's operations.
// Rows and dialogs call these and show what they answer; they compute none of it themselves.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace lunvo::app::ui {

class KitLogic : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Kit)
  QML_SINGLETON

public:
  explicit KitLogic(QObject* parent = nullptr) : QObject(parent) {}

  // {ok, text, key}: on failure `text` is a fixed text to show as it is, or `key` names a
  // catalogue text. An unknown field name passes everything.
  Q_INVOKABLE QVariantMap check(const QString& field, const QString& text) const;

  Q_INVOKABLE QString identity(const QVariant& item) const;
  Q_INVOKABLE QVariantList listAdd(const QVariantList& items, const QVariant& item) const;
  Q_INVOKABLE QVariantList listEdit(const QVariantList& items, const QVariant& edited,
                                    const QVariant& result) const;
  Q_INVOKABLE QVariantList listRemove(const QVariantList& items, const QVariant& removed) const;
  Q_INVOKABLE QVariantList listMove(const QVariantList& items, int from, int to) const;

  // "mobile" up to 600 logical pixels of width, "laptop" up to 840, "desktop" above: only
  // mobile changes how sheets and pages open.
  Q_INVOKABLE QString viewMode(double width) const;
  // A "#rrggbb" colour at the given opacity, as "#aarrggbb".
  Q_INVOKABLE QString alpha(const QString& color, double opacity) const;
};

}  // namespace lunvo::app::ui
