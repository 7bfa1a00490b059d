/*
 * Wires window, tray, application and network events to the controller and the render control.
 * Each manager does its work in its constructor and afterwards lives only to keep the connections
 * going. The provider listeners hold a weak reference to their manager's m_alive token and do
 * nothing once it is gone, while the Qt connections end with the manager that is their context.
 * The controller, render control, debouncer and auto-launch service are held by plain pointer or
 * reference, so they must outlive anything that can still call in.
 */
#include "shell_managers.h"

#include <QGuiApplication>
#include <QNetworkInformation>
#include <QPalette>

#include "common/timing.h"
#include "controller/app_controller.h"
#include "main_window.h"
#include "platform/log.h"
#include "render_control.h"
#include "state/holders.h"
#include "state/selectors.h"

namespace lunvo::app::ui {

void handleWindowClose(AppController& controller, bool trayAvailable) {
  if (!trayAvailable) {
    controller.handleExit();
    return;
  }
  controller.handleBackOrExit();
}

WindowManager::WindowManager(MainWindow& window, RenderControl& render, AppController& controller,
                             StateHolders& holders, Debouncer& debouncer, AutoLaunchControl* autoLaunch,
                             std::function<bool()> trayAvailable, QObject* parent)
    : QObject(parent) {
  RenderControl* r = &render;
  AppController* c = &controller;
  // These callbacks capture the render control and the controller, not the manager. The tray is
  // asked at each close because it can come and go while the application runs; an empty
  // trayAvailable counts as no tray.
  window.setEvents({
      .close = [c, trayAvailable] { handleWindowClose(*c, trayAvailable ? trayAvailable() : false); },
      .focus = [r] { r->resume(); },
      .blur = [r] { r->pause(); },
      .minimize = [c] { c->savePreferencesDebounce(); },
      .hover = [r] { r->resume(); },
  });
  if (!autoLaunch) { return; }
  holders.appSettingProvider.listen(
      [alive = std::weak_ptr<bool>(m_alive), autoLaunch, d = &debouncer](const auto& previous, const auto& next) {
        // A notification without a previous value has nothing to compare with and is skipped, as
        // is a change to any other setting. Going from false to true passes and leads to
        // updateStatus(true).
        if (!alive.lock() || !previous || previous->autoLaunch == next->autoLaunch) { return; }
        const bool enabled = next->autoLaunch;
        d->call(DebounceTag::autoLaunch, [autoLaunch, enabled]() -> std::optional<std::string> {
          autoLaunch->updateStatus(enabled);
          return std::nullopt;
        });
      });
}

WindowManager::~WindowManager() = default;

TrayManager::TrayManager(Selectors& selectors, AppController& controller, QObject* parent) : QObject(parent) {
  selectors.trayStateProvider.listen(
      [alive = std::weak_ptr<bool>(m_alive), c = &controller](const TrayState&, const TrayState&) {
        if (alive.lock()) { c->updateTray(); }
      });
}

TrayManager::~TrayManager() = default;

namespace {
Brightness paletteBrightness() {
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  // Lightness runs from 0 to 255, so 127 still counts as dark and 128 as light.
  return window.lightness() < 128 ? Brightness::dark : Brightness::light;
}
}  // namespace

AppStateManager::AppStateManager(RenderControl& render, AppController& controller, QObject* parent)
    : QObject(parent), m_controller(controller) {
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [r = &render, c = &controller](Qt::ApplicationState s) {
    if (s == Qt::ApplicationSuspended || s == Qt::ApplicationInactive) {
      // Saved directly, not through the debounced call used on minimise: a suspended process may
      // get no later chance to run.
      c->savePreferences();
      r->pause();
    } else {
      r->resume();
    }
  });
  // The event filter reports only later palette changes, so the current brightness is passed on
  // once here.
  controller.updateBrightness(paletteBrightness());
  qGuiApp->installEventFilter(this);
}

// A filter on the application object sees the events of every object in its thread, hence the
// check on watched. The base result is returned so that the event still reaches its receiver.
bool AppStateManager::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange) {
    m_controller.updateBrightness(paletteBrightness());
  }
  return QObject::eventFilter(watched, event);
}

ConnectivityManager::ConnectivityManager(std::function<void()> onChange, QObject* parent)
    : QObject(parent), m_onChange(std::move(onChange)) {
  if (!QNetworkInformation::loadDefaultBackend() || !QNetworkInformation::instance()) {
    commonPrint().log("connectivity: no network-information backend, changes are not followed");
    return;
  }
  QNetworkInformation* info = QNetworkInformation::instance();
  connect(info, &QNetworkInformation::reachabilityChanged, this, [this] { m_onChange(); });
}

}  // namespace lunvo::app::ui
