/*
 * Builds the desktop services from one set of options and connects them to the controller. start
 * brings up the parts that need no controller, fill hands out pointers to the services, and attach
 * links window events and hot keys to the controller's operations. A failing step in start does
 * not stop the later ones: it is logged, returned at the end or met with a fallback.
 */
#include "desktop/desktop_services.h"

#include <QGuiApplication>
#include <QSystemTrayIcon>

#include "controller/app_controller.h"
#include "desktop/hot_key_manager.h"
#include "platform/log.h"

namespace lunvo::app::desktop {

DesktopServices::DesktopServices(DesktopOptions options, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_autoLaunch(m_options.appName, m_options.executable, QStringLiteral("Lunvo"), m_options.autostartConfigHome),
      m_links(&m_receiver),
      m_overrides(m_options.runningMixedPort),
      m_picker(m_options.downloadDir) {}

DesktopServices::~DesktopServices() {
  // The listener is destroyed before m_windowExt, being declared after it, so it is taken out
  // while its address is still valid.
  if (m_windowExtListener) { m_windowExt.removeListener(m_windowExtListener.get()); }
}

bool DesktopServices::start(QGuiApplication& app, const QStringList& arguments) {
  if (!m_options.trustedRootsPath.isEmpty()) { m_overrides.loadTrustedRoots(m_options.trustedRootsPath); }
  m_overrides.install();
  if (!installSchemeHandler(m_options.appName, m_options.executable, m_options.schemePaths)) {
    commonPrint().error("the link scheme's handler entry could not be written");
  }
  QString socket = m_options.handoffSocket.isEmpty() ? defaultHandoffSocketPath() : m_options.handoffSocket;
  bool listening = m_receiver.listen(socket);
  if (QString link = linkFromArguments(arguments); !link.isEmpty()) { m_links.handleLink(link); }
  m_windowExt.watchTerminationSignals();
  m_windowExt.watchSessionEnd(app);
  if (!m_windowExt.watchTrayHost()) { m_windowExt.watchTrayAvailability(&QSystemTrayIcon::isSystemTrayAvailable); }
  return listening;
}

void DesktopServices::fill(ControllerServices& services) {
  // These point into this object, which must therefore outlive their users.
  services.autoLaunch = &m_autoLaunch;
  services.picker = &m_picker;
  services.links = &m_links;
}

void DesktopServices::attach(AppController& controller, ValueHolder<std::vector<HotKeyAction>>& hotKeyActions) {
  // On a repeated attach the old listener must leave the list before the assignment below frees
  // it.
  if (m_windowExtListener) { m_windowExt.removeListener(m_windowExtListener.get()); }
  // Both callbacks keep a reference to the controller, so it has to live as long as the listener
  // is in place.
  m_windowExtListener = std::make_unique<WindowExtCallbacks>([&controller] { controller.updateTray(); },
                                                             [&controller] { controller.handleExit(); });
  m_windowExt.addListener(m_windowExtListener.get());
  // create returns a manager even when no hot keys can be had, so the next line needs no null
  // check.
  m_hotKeys = HotKeyManager::create(controllerHotActions(controller));
  m_hotKeys->listen(hotKeyActions);
}

}  // namespace lunvo::app::desktop
