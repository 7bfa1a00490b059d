#pragma once
// The dashboard's objects as its view creates them, over the running application taken from
// screenContext(). Without one (a view test) the start button is hidden and the card shows
// its loading state.
#include <memory>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "home/start_button.h"

namespace lunvo::app::ui {

class DashboardScreen : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The start button's model; null without a running application.
  Q_PROPERTY(QObject* startButton READ startButton CONSTANT)
  // "loading", "error", "empty" (neither record) or "data"; in data, card holds the
  // subscription card's fields.
  Q_PROPERTY(QString cardState READ cardState NOTIFY cardChanged)
  Q_PROPERTY(QVariantMap card READ card NOTIFY cardChanged)
  Q_PROPERTY(QString upText READ upText NOTIFY trafficChanged)
  Q_PROPERTY(QString downText READ downText NOTIFY trafficChanged)
  // "rule" or "global".
  Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)

public:
  explicit DashboardScreen(QObject* parent = nullptr);
  ~DashboardScreen() override;

  QObject* startButton() const { return m_startButton.get(); }
  QString cardState() const;
  QVariantMap card() const;
  QString upText() const;
  QString downText() const;
  QString mode() const;

  Q_INVOKABLE void setMode(const QString& mode);
  // The error state's Retry: the user record and the subscription again.
  Q_INVOKABLE void retry();

Q_SIGNALS:
  void cardChanged();
  void trafficChanged();
  void modeChanged();

private:
  std::unique_ptr<StartButtonModel> m_startButton;
};

// The home page's navigation: the items of the current view mode, the selected one, the
// rail's label switch, and selection through the controller (the welfare entry opens its
// link instead, once the user confirmed the host).
class HomeScreen : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Each: "label" (the page label's name), "icon", "title" (catalogue key).
  Q_PROPERTY(QVariantList items READ items NOTIFY changed)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
  Q_PROPERTY(QString currentLabel READ currentLabel NOTIFY changed)
  Q_PROPERTY(bool mobile READ mobile NOTIFY changed)
  Q_PROPERTY(bool showLabel READ showLabel NOTIFY changed)

public:
  explicit HomeScreen(QObject* parent = nullptr);

  QVariantList items() const;
  int currentIndex() const;
  QString currentLabel() const;
  bool mobile() const;
  bool showLabel() const;

  Q_INVOKABLE void select(int index);
  Q_INVOKABLE void selectLabel(const QString& label);
  Q_INVOKABLE void toggleShowLabel();

Q_SIGNALS:
  void changed();
  // A service link that may open once the user confirms its host.
  void linkConfirmationRequested(const QUrl& url, const QString& host);
};

}  // namespace lunvo::app::ui
