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

#include "home/network_detection.h"
#include "home/notices.h"
#include "home/proxy_selector.h"
#include "home/start_button.h"

namespace lunvo::app::views {
class ProxyActions;
class SubscriptionImport;
}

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
  // The node card and its sheet; null without a running application.
  Q_PROPERTY(QObject* proxySelector READ proxySelector CONSTANT)
  // The public-address line; null without a running application.
  Q_PROPERTY(QObject* networkDetection READ networkDetection CONSTANT)
  // The banners shown, each {image, link}; loaded once for the process.
  Q_PROPERTY(QVariantList banners READ banners NOTIFY bannersChanged)

public:
  explicit DashboardScreen(QObject* parent = nullptr);
  ~DashboardScreen() override;

  QObject* startButton() const { return m_startButton.get(); }
  QString cardState() const;
  QVariantMap card() const;
  QString upText() const;
  QString downText() const;
  QString mode() const;

  QObject* proxySelector() const { return m_proxySelector.get(); }
  QObject* networkDetection() const { return m_networkDetection.get(); }
  QVariantList banners() const;

  Q_INVOKABLE void setMode(const QString& mode);
  // The error state's Retry: the user record and the subscription again.
  Q_INVOKABLE void retry();
  // The dashboard became the visible page: the notice check, the banners when there are
  // none yet, the account data and, for a core without groups, the subscription import.
  Q_INVOKABLE void shown();
  // A banner tap: at most one opening per 2 seconds, and only of an http(s) link whose host
  // the user confirms.
  Q_INVOKABLE void openBanner(const QString& link);
  // A link in a notice: the same rule, without the tap gate.
  Q_INVOKABLE void openNoticeLink(const QString& link);
  // The notice's content as Qt rich text: HTML as it came with the element styles, anything
  // else read as Markdown.
  Q_INVOKABLE QString noticeHtml(const QString& content, const QString& primary, const QString& text) const;
  Q_INVOKABLE void checkIn();
  // How a banner image of the given size fills a box ("cover", "fitWidth", "contain" or
  // "fitHeight").
  Q_INVOKABLE QString bannerFit(qreal imageWidth, qreal imageHeight, qreal boxWidth, qreal boxHeight) const;

Q_SIGNALS:
  void cardChanged();
  void trafficChanged();
  void modeChanged();
  void bannersChanged();
  // The notice to pop up (the view waits 500 ms and shows it while still on screen).
  void noticeRequested(const QString& title, const QString& content);
  void linkConfirmationRequested(const QUrl& url, const QString& host);
  void notify(const QString& text);

private:
  std::unique_ptr<StartButtonModel> m_startButton;
  std::unique_ptr<views::ProxyActions> m_actions;
  std::unique_ptr<home::ProxySelectorModel> m_proxySelector;
  std::unique_ptr<home::NetworkDetection> m_networkDetection;
  std::unique_ptr<home::NoticeCheck> m_notices;
  // The silent import when the page is shown to a signed-in user whose core has no groups.
  std::unique_ptr<views::SubscriptionImport> m_autoImport;
  home::TapGate m_tapGate;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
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

// The campus-network row of the application settings: the switch shows whether the core's
// DNS uses the hosts table with the DNS override on; turning it on asks first (the view
// confirms, then calls toggle(true)), turning it off does not.
class CampusScreen : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool on READ on NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
  explicit CampusScreen(QObject* parent = nullptr);
  ~CampusScreen() override;
  bool on() const;
  bool busy() const { return m_busy; }
  Q_INVOKABLE void toggle(bool on);

Q_SIGNALS:
  void changed();
  void busyChanged();
  // The spinner's text (a catalogue key), shown or replaced.
  void progress(const QString& key);
  void closeProgress();
  // A key, or a key, ": " and the failure's text.
  void message(bool ok, const QString& key, const QString& detail);

private:
  bool m_busy = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app::ui
