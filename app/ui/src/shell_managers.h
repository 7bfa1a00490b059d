#pragma once
// The invisible parts of the root that connect the desktop to the controller: the window's
// events, the tray state, the start-at-login setting, the application's lifecycle and the
// desktop's brightness, and network connectivity changes.
#include <functional>
#include <memory>

#include <QObject>

namespace lunvo::app {
class AppController;
class AutoLaunchControl;
class Debouncer;
class Selectors;
class StateHolders;
}  // namespace lunvo::app

namespace lunvo::app::ui {

class MainWindow;
class RenderControl;

// What closing the window does: the controller's hide-or-exit; where no tray can show the icon
// the window would be lost once hidden, so closing ends the application.
void handleWindowClose(AppController& controller, bool trayAvailable);

// Window events to the controller and to rendering (focus resumes, blur pauses, minimise saves
// the preferences, close asks the controller), and the start-at-login setting to its service.
class WindowManager final : public QObject {
  Q_OBJECT
public:
  WindowManager(MainWindow& window, RenderControl& render, AppController& controller, StateHolders& holders,
                Debouncer& debouncer, AutoLaunchControl* autoLaunch, std::function<bool()> trayAvailable,
                QObject* parent = nullptr);
  ~WindowManager() override;

private:
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The tray menu follows the tray state: every change in value rebuilds it.
class TrayManager final : public QObject {
  Q_OBJECT
public:
  TrayManager(Selectors& selectors, AppController& controller, QObject* parent = nullptr);
  ~TrayManager() override;

private:
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The application going to the background saves the preferences and pauses rendering, coming
// back resumes it; the desktop's palette gives the brightness.
class AppStateManager final : public QObject {
  Q_OBJECT
public:
  AppStateManager(RenderControl& render, AppController& controller, QObject* parent = nullptr);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  AppController& m_controller;
};

// Every change of network connectivity calls onChange; where the platform has no
// connectivity backend this is logged once and nothing is reported.
class ConnectivityManager final : public QObject {
  Q_OBJECT
public:
  explicit ConnectivityManager(std::function<void()> onChange, QObject* parent = nullptr);

private:
  std::function<void()> m_onChange;
};

}  // namespace lunvo::app::ui
