#pragma once
// What the views reach as `App`: the route table and navigation requests, the window header's
// buttons, the rendering switch their animations follow, and the dialogs the controller and
// the state ask for (drawn by the views, answered back here).
#include <functional>
#include <map>

#include <QObject>
#include <QString>
#include <QVariant>

#include "controller/controller_services.h"
#include "state/global_state.h"

namespace lunvo::app::ui {

class RenderControl;

// The window operations the header's buttons use.
class HeaderActions {
public:
  virtual ~HeaderActions() = default;
  virtual bool isAlwaysOnTop() const = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  virtual void minimize() = 0;
  virtual void startDragging() = 0;
  virtual void requestClose() = 0;
};

class AppBridge final : public QObject, public Dialogs, public MessagePresenter {
  Q_OBJECT
  Q_PROPERTY(bool pinned READ pinned NOTIFY pinnedChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  Q_PROPERTY(QString initialRoute READ initialRoute CONSTANT)
  Q_PROPERTY(QString startRoute READ startRoute CONSTANT)
  // The kept session has been looked up (the start route opens after it).
  Q_PROPERTY(bool accountReady READ accountReady NOTIFY accountReadyChanged)
  Q_PROPERTY(QString title READ title CONSTANT)
public:
  // startRoute: a route opened over the initial one once the frame is up (empty: none).
  AppBridge(RenderControl& render, QString startRoute, QObject* parent = nullptr);

  void setHeaderActions(HeaderActions* actions);
  bool pinned() const { return m_pinned; }
  bool running() const;
  QString initialRoute() const;
  QString startRoute() const { return m_startRoute; }
  bool accountReady() const { return m_accountReady; }
  void setAccountReady() {
    if (m_accountReady) { return; }
    m_accountReady = true;
    Q_EMIT accountReadyChanged();
  }
  // Shows a screen (a path under qml/ without ".qml") over the current page: the screenshot
  // tests and the benchmarks open screens this way (--screen).
  void openScreen(const QString& path, const QString& argument = {}) { Q_EMIT screenRequested(path, argument); }
  QString title() const;

  // The route's page as the views build it: {path, page, titleKey, title, needsId, view};
  // empty for an unknown path.
  Q_INVOKABLE QVariantMap route(const QString& path) const;
  // Opens a route on top; false (nothing opened) for an unknown path, or for a route that
  // needs an integer id without one.
  Q_INVOKABLE bool navigate(const QString& path, const QVariant& argument = {});
  // Replaces the whole route stack by one route (a sign-in page built afresh).
  Q_INVOKABLE bool resetRoute(const QString& path);
  // Closes the top page.
  Q_INVOKABLE void back() { Q_EMIT backRequested(); }
  Q_INVOKABLE void togglePin();
  Q_INVOKABLE void minimize();
  Q_INVOKABLE void startDrag();
  Q_INVOKABLE void close();
  Q_INVOKABLE void dialogClosed(int id, bool confirmed);

  // Dialogs (the controller's).
  void showMessage(const DialogRequest& request, std::function<void(bool confirmed)> done) override;
  void showNotifier(const std::string& text, std::chrono::milliseconds duration) override;
  // MessagePresenter (the state's).
  void showMessage(const std::string& message, const std::string& title) override;
  void showNotifier(const std::string& text) override;
  void showDialog(const MessageDialog& dialog, std::function<void(std::optional<bool>)> done) override;

  // Where short notices go (the transient message overlay once the views have it).
  void setNoticeSink(std::function<void(const QString&)> sink) { m_noticeSink = std::move(sink); }

Q_SIGNALS:
  void pinnedChanged();
  void accountReadyChanged();
  void runningChanged();
  void routeRequested(const QString& path, const QVariant& argument);
  void routeResetRequested(const QString& path);
  void backRequested();
  void screenRequested(const QString& path, const QString& argument);
  void dialogRequested(int id, const QString& title, const QString& message, bool cancelable,
                       const QString& confirmText, const QString& cancelText);

private:
  int openDialog(const QString& title, const QString& message, bool cancelable, const QString& confirmText,
                 const QString& cancelText, std::function<void(std::optional<bool>)> done);

  RenderControl& m_render;
  HeaderActions* m_header = nullptr;
  QString m_startRoute;
  bool m_pinned = false;
  bool m_accountReady = false;
  int m_nextDialog = 1;
  std::map<int, std::function<void(std::optional<bool>)>> m_dialogs;
  std::function<void(const QString&)> m_noticeSink;
};

}  // namespace lunvo::app::ui
