#pragma once
// The two desktop events the application listens for: the tray host came (back) and the
// icons must be added again ("taskbarCreated"), and the system asks the application to end
// ("shouldTerminate"). On Linux the first is the XEmbed tray selection getting a new owner
// (or, without X, the tray turning available again); the second is SIGTERM, SIGINT or
// SIGHUP, and the session's end. Signals arrive through a self-pipe, so listeners always run
// on the event loop's thread, never inside a signal handler.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>

class QGuiApplication;
class QSocketNotifier;
class QTimer;

namespace lunvo::app::desktop {

class TrayHostWatcher;

class WindowExtListener {
public:
  virtual ~WindowExtListener() = default;
  virtual void onTaskbarCreated() {}
  virtual void onShouldTerminate() {}
};

// A listener made of two functions (the shell passes the controller's updateTray and
// handleExit).
class WindowExtCallbacks final : public WindowExtListener {
public:
  WindowExtCallbacks(std::function<void()> taskbarCreated, std::function<void()> shouldTerminate)
      : m_taskbarCreated(std::move(taskbarCreated)), m_shouldTerminate(std::move(shouldTerminate)) {}
  void onTaskbarCreated() override {
    if (m_taskbarCreated) { m_taskbarCreated(); }
  }
  void onShouldTerminate() override {
    if (m_shouldTerminate) { m_shouldTerminate(); }
  }

private:
  std::function<void()> m_taskbarCreated;
  std::function<void()> m_shouldTerminate;
};

class WindowExtManager final : public QObject {
  Q_OBJECT
public:
  explicit WindowExtManager(QObject* parent = nullptr);
  // Puts the previous signal dispositions back.
  ~WindowExtManager() override;

  void addListener(WindowExtListener* listener);
  void removeListener(WindowExtListener* listener);

  // "taskbarCreated" or "shouldTerminate": every listener in order; any other: nothing.
  void handleMethodCall(const QString& method);

  // SIGTERM, SIGINT and SIGHUP become "shouldTerminate". One manager per process does this;
  // false when the pipe could not be made or another manager already watches.
  bool watchTerminationSignals();
  // The session manager's commit-data request (logout, shutdown) becomes "shouldTerminate".
  void watchSessionEnd(QGuiApplication& app);
  // The XEmbed tray selection of display (empty: $DISPLAY) getting a new owner becomes
  // "taskbarCreated". False when no X server answers (Wayland): then use
  // watchTrayAvailability.
  bool watchTrayHost(const QString& display = {}, std::chrono::milliseconds interval = std::chrono::seconds(2));
  // available (e.g. QSystemTrayIcon::isSystemTrayAvailable) turning true after it was false
  // becomes "taskbarCreated".
  void watchTrayAvailability(std::function<bool()> available,
                             std::chrono::milliseconds interval = std::chrono::seconds(2));

private:
  void readSignals();

  std::vector<WindowExtListener*> m_listeners;
  QSocketNotifier* m_signalNotifier = nullptr;
  bool m_ownsSignals = false;
  std::unique_ptr<TrayHostWatcher> m_trayHost;
  QTimer* m_availabilityTimer = nullptr;
};

}  // namespace lunvo::app::desktop
