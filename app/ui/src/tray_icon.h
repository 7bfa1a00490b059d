#pragma once
// The notification-area icon: its tool tip and the context menu built from the tray state.
// The left button shows the window; the right button opens the menu; every chosen item runs
// its action, then wakes rendering for a while.
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>

#include "controller/controller_services.h"
#include "state/selectors.h"
#include "tray_menu.h"

class QMenu;
#include <QSystemTrayIcon>

namespace lunvo::app {
class AppController;
}

namespace lunvo::app::ui {

class AccountSession;
class MainWindow;
class RenderControl;

class TrayIcon final : public QObject, public TrayControl, public TrayActions {
  Q_OBJECT
public:
  TrayIcon(MainWindow& window, RenderControl& render, const AccountSession& account, TrayText text,
           QObject* parent = nullptr);
  ~TrayIcon() override;

  void setController(AppController* controller) { m_controller = controller; }
  void setText(TrayText text) { m_text = std::move(text); }

  // TrayControl
  void update(const TrayState& state) override;
  void destroy() override;

  // TrayActions
  void showWindow() override;
  void updateStart() override;
  void changeMode(Mode mode) override;
  void updateTun() override;
  void updateSystemProxy() override;
  void updateAutoLaunch() override;
  void copyEnv(std::int64_t port) override;
  void exit() override;

  QSystemTrayIcon* icon() const { return m_icon; }
  QMenu* menu() const { return m_menu.get(); }
  // Builds the menu again from the last state (the sign-in changed, the locale changed).
  void refresh();

private:
  void fillMenu(const TrayState& state);

  MainWindow& m_window;
  RenderControl& m_render;
  const AccountSession& m_account;
  TrayText m_text;
  AppController* m_controller = nullptr;
  QPointer<QSystemTrayIcon> m_icon;
  std::unique_ptr<QMenu> m_menu;
  std::optional<TrayState> m_state;
};

}  // namespace lunvo::app::ui
