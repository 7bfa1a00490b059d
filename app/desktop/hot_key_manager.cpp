/*
 * Keeps the system-wide hot keys in line with the configured list and turns each press into a
 * controller operation. listen follows the holder and passes new lists to setActions, which
 * replaces all registrations; a press then runs m_run with the action. Without a usable X display
 * m_keys is null, and the manager still accepts lists but registers nothing.
 */
#include "desktop/hot_key_manager.h"

#include <QGuiApplication>
#include <QPointer>
#include <QUuid>

#include "controller/app_controller.h"
#include "desktop/global_hot_keys.h"
#include "platform/log.h"

namespace lunvo::app::desktop {

// Wayland is refused even when DISPLAY is set, since a grab made through XWayland does not see
// keys typed into native Wayland windows. Other platform names depend on DISPLAY alone.
bool x11HotKeysAvailable(const QString& platformName, const QString& display) {
  if (platformName == QLatin1String("xcb")) { return true; }
  if (platformName.startsWith(QLatin1String("wayland"))) { return false; }
  return !display.isEmpty();
}

HotKeyManager::HotKeyManager(std::unique_ptr<GlobalHotKeys> keys, Run run, QObject* parent)
    : QObject(parent), m_keys(std::move(keys)), m_run(std::move(run)) {}

HotKeyManager::~HotKeyManager() = default;

std::unique_ptr<HotKeyManager> HotKeyManager::create(Run run, QObject* parent) {
  std::unique_ptr<GlobalHotKeys> keys;
  QString display = qEnvironmentVariable("DISPLAY");
  if (x11HotKeysAvailable(QGuiApplication::platformName(), display)) { keys = GlobalHotKeys::open(display); }
  if (!keys) { commonPrint().log(kHotKeysUnavailableLog); }
  return std::make_unique<HotKeyManager>(std::move(keys), std::move(run), parent);
}

std::size_t HotKeyManager::registeredCount() const { return m_keys ? m_keys->size() : 0; }

void HotKeyManager::setActions(const std::vector<HotKeyAction>& actions) {
  // An unchanged list returns early, as going on would release every grab and request it again.
  if (m_last && *m_last == actions) { return; }
  m_last = actions;
  if (!m_keys) { return; }
  m_keys->unregisterAll();
  for (const HotKeyAction& a : actions) {
    // A grab without modifiers would take the plain key away from every other program, so such an
    // entry is skipped.
    if (!a.key || a.modifiers.empty()) { continue; }
    HotAction action = a.action;
    std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // A refusal (another program holds the key) is not reported; the others still register.
    (void)m_keys->registerHotKey(id, *a.key, a.modifiers, [this, action]() {
      // The captured this stays valid because the callback is stored in m_keys, which this object
      // owns.
      if (m_run) { m_run(action); }
    });
  }
}

void HotKeyManager::listen(ValueHolder<std::vector<HotKeyAction>>& holder) {
  // The holder keeps its listeners for good: a manager that is gone is skipped.
  QPointer<HotKeyManager> self(this);
  holder.listen(
      [self](const auto&, const auto& next) {
        if (self) { self->setActions(*next); }
      },
      true);
}

HotKeyManager::Run controllerHotActions(AppController& controller) {
  // The function keeps a reference, so the controller must outlive the manager that runs it.
  return [&controller](HotAction action) {
    switch (action) {
      case HotAction::start: controller.updateStart(); break;
      case HotAction::view: controller.updateVisible(); break;
      case HotAction::mode: controller.updateMode(); break;
      case HotAction::proxy: controller.updateSystemProxy(); break;
      case HotAction::tun: controller.updateTun(); break;
    }
  };
}

}  // namespace lunvo::app::desktop
