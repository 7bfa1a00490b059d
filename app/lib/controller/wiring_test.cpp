// The controller as the application puts it together: the core manager calls it through its
// operations, and the desktop's proxy switch is reached through the controller's channel.
#include "controller/service_adapters.h"
#include "manager/tarvo_manager.h"
#include "testing/controller_fixture.h"

namespace lunvo::app::testing {
namespace {

struct RecordingPlatform final : ProxyPlatform {
  std::vector<std::string> calls;
  void startProxy(std::int64_t port, const std::vector<std::string>&, Done done) override {
    calls.push_back("start " + std::to_string(port));
    if (done) done(true);
  }
  void stopProxy(Done done) override {
    calls.push_back("stop");
    if (done) done(true);
  }
};

class WiringTest : public ControllerFixture {};

TEST_F(WiringTest, DelayPushReachesTheControllerAndRefreshesGroupsOnce) {
  TarvoManager manager(*holders, *selectors, core, *controller, global, debouncer, messages);
  const auto before = handler.of(ActionMethod::getProxies).size();
  for (int i = 0; i < 2; ++i) {
    messages.addMessage(
        Json{{"type", "delay"}, {"data", Json{{"name", "A"}, {"url", "http://t"}, {"value", 40 + i}}}}.dump());
  }
  const DelayMap& delays = holders->delayDataSourceProvider.value();
  ASSERT_TRUE(delays.contains("http://t"));
  EXPECT_EQ(delays.at("http://t")->at("A"), std::optional<std::int64_t>(41));
  // The manager waits 5 s after the last delay, then the controller's own 600 ms debounce.
  timers.advance(std::chrono::seconds(5));
  settle();
  EXPECT_EQ(handler.of(ActionMethod::getProxies).size(), before) << "the controller debounces the refresh";
  timers.advance(std::chrono::milliseconds(600));
  settle();
  EXPECT_EQ(handler.of(ActionMethod::getProxies).size(), before + 1) << "one group refresh after the burst";
}

TEST_F(WiringTest, ExitStopsTheDesktopProxyThroughThePlatform) {
  RecordingPlatform platform;
  PlatformProxyChannel channel(platform);
  services.systemProxy = &channel;
  controller = std::make_unique<AppController>(
      ControllerDeps{*holders, *selectors, core, files, prefs, paths, timers, debouncer}, services);
  std::optional<Result<void>> exited;
  controller->handleExit([&](Result<void> r) { exited = r; });
  ASSERT_TRUE(exited && *exited);
  EXPECT_EQ(platform.calls, std::vector<std::string>{"stop"});
}

}  // namespace
}  // namespace lunvo::app::testing
