// The tray menu for the sign-in, subscription and run-state combinations the menu must get
// right, and what each item does when chosen.
#include <gtest/gtest.h>

#include "state/selectors.h"
#include "tray_menu.h"

namespace lunvo::app::ui {
namespace {

// Writes down each action the menu asks for, with its argument where it has one, so the tests can
// compare both the choice of action and the order.
struct Recorder final : TrayActions {
  std::vector<std::string> calls;
  void showWindow() override { calls.push_back("show"); }
  void updateStart() override { calls.push_back("updateStart"); }
  void changeMode(Mode m) override { calls.push_back("changeMode " + std::string(enumName(m))); }
  void updateTun() override { calls.push_back("updateTun"); }
  void updateSystemProxy() override { calls.push_back("updateSystemProxy"); }
  void updateAutoLaunch() override { calls.push_back("updateAutoLaunch"); }
  void copyEnv(std::int64_t port) override { calls.push_back("copyEnv " + std::to_string(port)); }
  void exit() override { calls.push_back("exit"); }
};

// A small catalogue for the tests. An unknown key comes back as the key with a question mark in
// front, so a menu asking for a text not listed here shows up in a comparison.
std::string english(std::string_view key) {
  // The keys are views of string literals, which last as long as the program, so the static map
  // never holds a dangling key.
  static const std::map<std::string_view, std::string> t = {
      {"show", "Show"}, {"start", "Start"}, {"stop", "Stop"}, {"rule", "Rule"}, {"global", "Global"},
      {"tun", "TUN"}, {"systemProxy", "System proxy"}, {"autoLaunch", "Auto launch"},
      {"copyEnvVar", "Copying environment variables"}, {"exit", "Exit"}};
  auto it = t.find(key);
  return it == t.end() ? "?" + std::string(key) : it->second;
}

// "id:state" for every item: e enabled, d disabled, c checked; "-" for a separator.
std::string shape(const std::vector<TrayMenuItem>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += " ";
    if (i.kind == TrayMenuItem::Kind::separator) {
      out += "-";
      continue;
    }
    out += i.id + ":" + (i.enabled ? "e" : "d") + (i.checked ? "c" : "");
  }
  return out;
}

// Returns a reference into the given list, so the list must outlive it. If the id is missing the
// test is marked as failed and an empty static item is returned, which keeps the reference valid.
const TrayMenuItem& item(const std::vector<TrayMenuItem>& items, const std::string& id) {
  for (const auto& i : items) {
    if (i.id == id) return i;
  }
  static TrayMenuItem none;
  ADD_FAILURE() << "no item " << id;
  return none;
}

// One row of the table: the inputs to the menu and the shape it must give.
struct Case {
  const char* name;
  bool signedIn;
  bool valid;
  bool isStart;
  const char* expected;
};

// Start needs both sign-in and a valid subscription, while stop needs sign-in alone, so a lapsed
// subscription can still be stopped. The mode items need both. The tun and systemProxy group is
// there just while running. For example, signed in, not valid and stopped gives start:d, disabled
// modes and no tun group, and autoLaunch, copyEnvVar and exit stay enabled throughout.
TEST(TrayMenu, ItemsFollowSignInSubscriptionAndRunState) {
  const Case cases[] = {
      {"signed in, not valid, stopped", true, false, false,
       "show:e start:d - mode:rule:dc mode:global:d - autoLaunch:e copyEnvVar:e - exit:e"},
      {"signed in, not valid, running", true, false, true,
       "show:e stop:ec - mode:rule:dc mode:global:d - tun:d systemProxy:dc - autoLaunch:e copyEnvVar:e - exit:e"},
      {"signed out, running", false, true, true,
       "show:e stop:dc - mode:rule:dc mode:global:d - tun:d systemProxy:dc - autoLaunch:e copyEnvVar:e - exit:e"},
      {"signed in, valid, running", true, true, true,
       "show:e stop:ec - mode:rule:ec mode:global:e - tun:e systemProxy:ec - autoLaunch:e copyEnvVar:e - exit:e"},
      {"signed in, valid, stopped", true, true, false,
       "show:e start:e - mode:rule:ec mode:global:e - autoLaunch:e copyEnvVar:e - exit:e"},
  };
  for (const Case& c : cases) {
    Recorder r;
    TrayState s;
    s.isSubscriptionValid = c.valid;
    s.isStart = c.isStart;
    // On in each case, so the expected text shows that a check mark stays on an item that is
    // disabled, as in systemProxy:dc.
    s.systemProxy = true;
    s.mode = Mode::rule;
    EXPECT_EQ(shape(buildTrayMenu(s, c.signedIn, r, english)), c.expected) << c.name;
  }
}

TEST(TrayMenu, LabelsComeFromTheCatalogue) {
  Recorder r;
  TrayState s;
  s.isStart = true;
  std::vector<std::string> labels;
  for (const auto& i : buildTrayMenu(s, true, r, english)) {
    // Separators have no text to translate, so they are left out of the comparison.
    if (i.kind != TrayMenuItem::Kind::separator) labels.push_back(i.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Show", "Stop", "Rule", "Global", "TUN", "System proxy", "Auto launch",
                                              "Copying environment variables", "Exit"}));
}

// An item's action is decided when the menu is built, from the state and sign-in at that moment.
// The actions call into the recorder, so in each block it is declared before the items and
// outlives them.
TEST(TrayMenu, ActionsRunOnlyWhenTheirConditionHoldsElseShowTheWindow) {
  TrayState s;
  s.port = 7890;
  s.isStart = true;
  s.mode = Mode::rule;
  {
    // Signed out, running: the copy and every item whose condition fails bring up the window;
    // stop keeps its action while the proxy runs (the item is disabled, so no click reaches
    // it); exit always exits.
    Recorder r;
    auto items = buildTrayMenu(s, false, r, english);
    for (const char* id : {"copyEnvVar", "stop", "mode:global", "tun", "systemProxy", "autoLaunch", "exit"}) {
      item(items, id).action();
    }
    EXPECT_EQ(r.calls, (std::vector<std::string>{"show", "updateStart", "show", "show", "show", "show", "exit"}));
    EXPECT_FALSE(item(items, "stop").enabled);
  }
  {
    Recorder r;
    // The same state is used again with a valid subscription, and the menu is built anew; the
    // items of the block above would keep their old actions.
    s.isSubscriptionValid = true;
    auto items = buildTrayMenu(s, true, r, english);
    for (const char* id : {"show", "copyEnvVar", "stop", "mode:global", "tun", "systemProxy", "autoLaunch"}) {
      item(items, id).action();
    }
    EXPECT_EQ(r.calls, (std::vector<std::string>{"show", "copyEnv 7890", "updateStart", "changeMode global",
                                                 "updateTun", "updateSystemProxy", "updateAutoLaunch"}));
  }
  {
    // Signed in without a valid subscription: autoLaunch and the copy still work.
    Recorder r;
    s.isSubscriptionValid = false;
    // Stopped, so the item has the id start instead of stop. Without a valid subscription choosing
    // it brings up the window.
    s.isStart = false;
    auto items = buildTrayMenu(s, true, r, english);
    item(items, "autoLaunch").action();
    item(items, "copyEnvVar").action();
    item(items, "start").action();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"updateAutoLaunch", "copyEnv 7890", "show"}));
  }
}

// The state can hold direct mode although the menu has no item for it. Both mode items then stay
// unchecked, so the menu does not claim a mode that is not in use.
TEST(TrayMenu, DirectModeIsNeverOfferedAndNoModeIsCheckedForIt) {
  Recorder r;
  TrayState s;
  s.mode = Mode::direct;
  auto items = buildTrayMenu(s, true, r, english);
  EXPECT_FALSE(item(items, "mode:rule").checked);
  EXPECT_FALSE(item(items, "mode:global").checked);
  for (const auto& i : items) EXPECT_NE(i.id, "mode:direct");
}

TEST(TrayMenu, CopiedEnvironmentTextIsTheTwoLiteralsAndThePort) {
  EXPECT_EQ(copyEnvText(7890), "set $env:all_proxy=http://127.0.0.1:7890");
  // The port is written as it is given; zero is neither replaced nor left out.
  EXPECT_EQ(copyEnvText(0), "set $env:all_proxy=http://127.0.0.1:0");
}

}  // namespace
}  // namespace lunvo::app::ui
