#pragma once
// The settings pages' face on the state holders: `CoreSettings.value("dns.listen")` reads a
// field as its row shows it, `CoreSettings.set(field, value)` writes it through the holder that
// owns it, or answers the failure the row shows ({ok, text, key}) and stores nothing.
// Bindings that must follow a change also read `CoreSettings.revision`. Without the running
// application (a test), the values live in the object itself.
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "views/settings_fields.h"

namespace lunvo::app::ui {

class CoreSettings : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(CoreSettings)
  QML_SINGLETON
  Q_PROPERTY(int revision READ revision NOTIFY changed)
  Q_PROPERTY(bool portable READ portable CONSTANT)
  Q_PROPERTY(QString defaultTestUrl READ defaultTestUrl CONSTANT)

public:
  explicit CoreSettings(QObject* parent = nullptr);

  int revision() const { return m_revision; }
  bool portable() const;
  QString defaultTestUrl() const;

  Q_INVOKABLE QVariant value(const QString& field) const;
  Q_INVOKABLE QVariantMap set(const QString& field, const QVariant& value);
  // "dns", "network" or "bypass"; the page asked for confirmation first.
  Q_INVOKABLE void reset(const QString& which);
  Q_INVOKABLE void copy(const QString& text) const;

Q_SIGNALS:
  void changed();

private:
  views::SettingsValues current() const;
  void store(const views::SettingsValues& next);
  void bump();

  views::SettingsValues m_local;  // used only without the application's holders
  int m_revision = 0;
};

}  // namespace lunvo::app::ui
