#pragma once
// The tray icon's context menu as data: which items exist, their labels, check marks and
// enabled flags, and what choosing each one does, all from the tray state and whether a user is
// signed in. The tray icon turns the list into a native menu; tests read it directly.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/enums.h"

namespace lunvo::app {
struct TrayState;
}

namespace lunvo::app::ui {

// What the menu's items call: the application controller's operations and the window.
class TrayActions {
public:
  virtual ~TrayActions() = default;
  virtual void showWindow() = 0;
  virtual void updateStart() = 0;
  virtual void changeMode(Mode mode) = 0;
  virtual void updateTun() = 0;
  virtual void updateSystemProxy() = 0;
  virtual void updateAutoLaunch() = 0;
  virtual void copyEnv(std::int64_t port) = 0;
  virtual void exit() = 0;
};

struct TrayMenuItem {
  enum class Kind { plain, check, separator };
  Kind kind = Kind::plain;
  std::string id;  // stable name of the item ("show", "start", "mode:rule", ...); empty for separators
  std::string label;
  bool checked = false;
  bool enabled = true;
  std::function<void()> action;  // none for separators
};

using TrayText = std::function<std::string(std::string_view key)>;

// signedIn: the account holds a session token. Labels come from text (catalogue keys).
std::vector<TrayMenuItem> buildTrayMenu(const TrayState& state, bool signedIn, TrayActions& actions,
                                        const TrayText& text);

// The clipboard text that points a PowerShell session's all_proxy at the mixed port.
std::string copyEnvText(std::int64_t port);

inline constexpr const char* kTrayToolTip = "Lunvo加速";

}  // namespace lunvo::app::ui
