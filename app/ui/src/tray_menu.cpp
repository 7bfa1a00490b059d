/*
 * Describes the tray menu as a plain list of items, worked out from the tray state and the
 * sign-in, which the caller turns into real menu entries. Enabled and action are decided
 * separately, so an item can stay clickable and yet only bring up the window. The actions keep a
 * pointer to the TrayActions object, which must outlive the list.
 */
#include "tray_menu.h"

#include "state/selectors.h"

namespace lunvo::app::ui {

// The two adjacent literals join before the port is added, so port 1080 gives a text ending in
// ":1080".
std::string copyEnvText(std::int64_t port) { return "set $env:all_proxy=" "http://127.0.0.1:" + std::to_string(port); }

std::vector<TrayMenuItem> buildTrayMenu(const TrayState& state, bool signedIn, TrayActions& actions,
                                        const TrayText& text) {
  using Kind = TrayMenuItem::Kind;
  const bool usable = signedIn && state.isSubscriptionValid;
  TrayActions* a = &actions;
  // An item whose condition does not hold brings the window up instead, where the user can
  // sign in or see why the subscription is not usable.
  auto when = [a](bool condition, std::function<void()> fn) -> std::function<void()> {
    if (condition) { return fn; }
    return [a] { a->showWindow(); };
  };
  std::vector<TrayMenuItem> items;
  items.push_back({Kind::plain, "show", text("show"), false, true, [a] { a->showWindow(); }});
  // Stopping needs only the sign-in, starting needs a usable subscription as well. With isStart
  // and signedIn true but the subscription not valid, usable is false, yet the item is enabled and
  // still runs updateStart.
  items.push_back({Kind::check, state.isStart ? "stop" : "start", text(state.isStart ? "stop" : "start"),
                   state.isStart, state.isStart ? signedIn : usable,
                   when(state.isStart || usable, [a] { a->updateStart(); })});
  items.push_back({Kind::separator});
  for (Mode mode : {Mode::rule, Mode::global}) {
    const std::string name(enumName(mode));
    items.push_back({Kind::check, "mode:" + name, text(name), state.mode == mode, usable,
                     when(usable, [a, mode] { a->changeMode(mode); })});
  }
  items.push_back({Kind::separator});
  // These two switches and their separator are listed only while started.
  if (state.isStart) {
    items.push_back({Kind::check, "tun", text("tun"), state.tunEnable, usable, when(usable, [a] { a->updateTun(); })});
    items.push_back({Kind::check, "systemProxy", text("systemProxy"), state.systemProxy, usable,
                     when(usable, [a] { a->updateSystemProxy(); })});
    items.push_back({Kind::separator});
  }
  // Enabled even when signed out, unlike the mode items; choosing it then shows the window.
  items.push_back({Kind::check, "autoLaunch", text("autoLaunch"), state.autoLaunch, true,
                   when(signedIn, [a] { a->updateAutoLaunch(); })});
  // Copied because the action runs later, when the state reference may no longer be valid.
  const std::int64_t port = state.port;
  items.push_back({Kind::plain, "copyEnvVar", text("copyEnvVar"), false, true,
                   when(signedIn, [a, port] { a->copyEnv(port); })});
  items.push_back({Kind::separator});
  items.push_back({Kind::plain, "exit", text("exit"), false, true, [a] { a->exit(); }});
  return items;
}

}  // namespace lunvo::app::ui
