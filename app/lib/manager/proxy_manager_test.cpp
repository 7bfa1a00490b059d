/*
 * Drives a real ProxyManager through the state holders and checks the platform calls it makes,
 * which a recording platform keeps as plain strings. A test changes the switch, the run time or
 * the port; the derived proxy state then reaches the manager's listener, and the call is recorded
 * before the setter returns. The manager is built inside each test, after any starting values are
 * set, because its constructor already makes a call.
 */
#include "manager/proxy_manager.h"

#include <gtest/gtest.h>

#include "platform/system_proxy.h"

namespace lunvo::app {
namespace {

class RecordingPlatform final : public ProxyPlatform {
public:
  std::vector<std::string> calls;
  void startProxy(std::int64_t port, const std::vector<std::string>& bypass, Done) override {
    std::string c = "StartProxy " + std::to_string(port);
    for (const auto& b : bypass) { c += " " + b; }
    calls.push_back(c);
  }
  void stopProxy(Done) override { calls.push_back("StopProxy"); }
};

class ProxyManagerTest : public ::testing::Test {
protected:
  ProxyManagerTest() { global.setAppState(std::make_shared<const AppState>(AppState::initial(1000, 10))); }
  void setSwitch(bool on) {
    holders.networkSettingProvider.updateState([&](const NetworkProps& n) {
      auto next = n;
      next.systemProxy = on;
      next.bypassDomain = {"localhost"};
      return next;
    });
  }
  // A run time of 0 already counts as running; an absent one means stopped.
  void setRunning(bool running) {
    holders.runTimeProvider.set(running ? std::optional<std::int64_t>(0) : std::optional<std::int64_t>());
  }
  void setPort(std::int64_t port) {
    holders.patchTarvoConfigProvider.updateState([&](const TarvoConfig& c) -> std::optional<TarvoConfig> {
      auto n = c;
      n.mixedPort = port;
      return n;
    });
  }

  // The order of these members matters: global takes timers, holders takes global and selectors
  // takes holders.
  FakeTimers timers;
  GlobalState global{timers};
  StateHolders holders{global};
  Selectors selectors{holders};
  RecordingPlatform platform;
};

TEST_F(ProxyManagerTest, FirstFrameClearsALeftOverSetting) {
  ProxyManager manager(selectors, &platform);
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"StopProxy"}));
}

// Each step is applied to a manager started stopped with the switch off; the calls it adds.
struct Step {
  std::string what;
  std::vector<std::string> calls;
};

TEST_F(ProxyManagerTest, FollowsRunStatusSwitchPortAndBypass) {
  setPort(7890);
  ProxyManager manager(selectors, &platform);
  // Drops the StopProxy made at construction. That call also set m_lastWasStop, which is why the
  // first step, switching on while stopped, expects no call.
  platform.calls.clear();
  std::vector<std::pair<std::function<void()>, Step>> steps{
      {[&] { setSwitch(true); }, {"switch on while stopped", {}}},
      {[&] { setRunning(true); }, {"start", {"StartProxy 7890 localhost"}}},
      {[&] { setPort(7891); }, {"new port", {"StartProxy 7891 localhost"}}},
      {[&] { setPort(7891); }, {"same port", {}}},
      {[&] { setRunning(false); }, {"stop with the switch on", {"StopProxy"}}},
      {[&] { setRunning(true); }, {"start again", {"StartProxy 7891 localhost"}}},
      {[&] { setSwitch(false); }, {"switch off while running", {"StopProxy"}}},
  };
  for (auto& [act, step] : steps) {
    // State carries over from step to step, so the steps depend on their order; only the record of
    // calls starts afresh.
    platform.calls.clear();
    act();
    EXPECT_EQ(platform.calls, step.calls) << step.what;
  }
}

}  // namespace
}  // namespace lunvo::app
