#pragma once
// Registers the user's hot-key actions as system-wide hot keys and runs the action of a key
// when it is pressed. X11 only: on Wayland the desktop gives global key grabs to no
// application, so the manager logs that they are not available and registers nothing.
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>

#include "common/enums.h"
#include "models/common.h"
#include "state/holder.h"

namespace lunvo::app {
class AppController;
}

namespace lunvo::app::desktop {

class GlobalHotKeys;

inline constexpr const char* kHotKeysUnavailableLog = "global hot keys are not available on Wayland";

// True when an X server takes key grabs for us: Qt runs on xcb, or on no window system of
// its own (offscreen, tests) while DISPLAY names a server.
bool x11HotKeysAvailable(const QString& platformName, const QString& display);

class HotKeyManager final : public QObject {
  Q_OBJECT
public:
  using Run = std::function<void(HotAction)>;

  // keys: none where global hot keys are not available (nothing is ever registered then).
  HotKeyManager(std::unique_ptr<GlobalHotKeys> keys, Run run, QObject* parent = nullptr);
  ~HotKeyManager() override;
  // Opens the X connection when the platform has one; otherwise logs kHotKeysUnavailableLog.
  static std::unique_ptr<HotKeyManager> create(Run run, QObject* parent = nullptr);

  // When the list differs from the last one: drops every registration, then registers each
  // action with a key and at least one modifier. A key the system refuses is skipped quietly.
  void setActions(const std::vector<HotKeyAction>& actions);
  // Follows the holder, starting with its current list.
  void listen(ValueHolder<std::vector<HotKeyAction>>& holder);

  bool available() const { return m_keys != nullptr; }
  std::size_t registeredCount() const;

private:
  std::unique_ptr<GlobalHotKeys> m_keys;
  Run m_run;
  std::optional<std::vector<HotKeyAction>> m_last;
};

// start: updateStart, view: updateVisible, mode: updateMode, proxy: updateSystemProxy, tun:
// updateTun.
HotKeyManager::Run controllerHotActions(AppController& controller);

}  // namespace lunvo::app::desktop
