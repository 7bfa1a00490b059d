#pragma once
// Every desktop service of the application in one object, for the start-up to make once the
// single-instance lock is held: start at login, incoming links and their hand-off, the HTTP
// overrides, the save dialog, the "window_ext" events and the global hot keys.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>

#include "controller/controller_services.h"
#include "desktop/autostart.h"
#include "desktop/http_overrides.h"
#include "desktop/link_handoff.h"
#include "desktop/link_manager.h"
#include "desktop/picker.h"
#include "desktop/scheme_handler.h"
#include "desktop/window_ext.h"
#include "state/holder.h"

class QGuiApplication;

namespace lunvo::app {
class AppController;
}

namespace lunvo::app::desktop {

class HotKeyManager;

struct DesktopOptions {
  QString appName = QStringLiteral("Lunvo加速");
  QString executable;        // the running program's full path
  QString downloadDir;       // where the save dialog opens
  QString trustedRootsPath;  // the application's own roots (PEM); empty: none
  QString handoffSocket;     // empty: defaultHandoffSocketPath()
  SchemeHandlerPaths schemePaths;  // empty members: the XDG defaults
  QString autostartConfigHome;     // empty: the XDG default
  // The mixed port while the proxy runs, none while it is stopped (the IP check's proxy).
  std::function<std::optional<std::int64_t>()> runningMixedPort;
};

class DesktopServices final : public QObject {
  Q_OBJECT
public:
  explicit DesktopServices(DesktopOptions options, QObject* parent = nullptr);
  ~DesktopServices() override;

  // Loads and installs the HTTP overrides, registers the link scheme, listens for later
  // launches, takes this launch's own link from arguments, and watches the termination
  // signals, the session's end and the tray host. False when the hand-off cannot listen
  // (the rest is in place all the same).
  bool start(QGuiApplication& app, const QStringList& arguments);
  // Fills the controller's auto-launch, picker and links.
  void fill(ControllerServices& services);
  // The "window_ext" events to updateTray and handleExit; the hot keys follow the holder and
  // run the controller's operations.
  void attach(AppController& controller, ValueHolder<std::vector<HotKeyAction>>& hotKeyActions);

  AutoLaunch& autoLaunch() { return m_autoLaunch; }
  LinkReceiver& receiver() { return m_receiver; }
  LinkManager& links() { return m_links; }
  HttpOverrides& httpOverrides() { return m_overrides; }
  Picker& picker() { return m_picker; }
  WindowExtManager& windowExt() { return m_windowExt; }
  HotKeyManager* hotKeys() { return m_hotKeys.get(); }

private:
  DesktopOptions m_options;
  AutoLaunch m_autoLaunch;
  LinkReceiver m_receiver;
  LinkManager m_links;
  HttpOverrides m_overrides;
  Picker m_picker;
  WindowExtManager m_windowExt;
  std::unique_ptr<WindowExtCallbacks> m_windowExtListener;
  std::unique_ptr<HotKeyManager> m_hotKeys;
};

}  // namespace lunvo::app::desktop
