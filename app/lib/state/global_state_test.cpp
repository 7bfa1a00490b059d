/*
 * Exercises GlobalState against real preference files in a temporary directory and a fake clock
 * that the tests move by hand. The first test checks the computed route list; the fixture tests
 * then cover loading and migration, the payloads for the core, and the update loop. Tasks that
 * keep their done callback let a test hold a pass open and finish it later. Where the core's
 * answer matters, a scripted handler decides whether the listeners open.
 */
#include "state/global_state.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "bridge/tarvo_core.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/secret_box.h"
#include "testing/scripted_core.h"

namespace lunvo::app {
namespace {

using namespace std::chrono_literals;

TEST(PublicRoutes, EightyTwoShortestCoverEntries) {
  const auto& r = publicRouteAddresses();
  // 74 IPv4 entries at indexes 0 to 73, then 8 IPv6 entries.
  ASSERT_EQ(r.size(), 82u);
  EXPECT_EQ(r[0], "1.0.0.0/8");
  EXPECT_EQ(r[1], "2.0.0.0/7");
  EXPECT_EQ(r[2], "4.0.0.0/6");
  EXPECT_EQ(r[72], "255.255.255.252/31");
  EXPECT_EQ(r[73], "255.255.255.254/32");
  EXPECT_EQ(r[74], "::/1");
  EXPECT_EQ(r[81], "fec0::/10");
  EXPECT_NE(std::find(r.begin(), r.end(), "96.0.0.0/4"), r.end());
  EXPECT_EQ(std::find(r.begin(), r.end(), "10.0.0.0/8"), r.end());
}

// Declaration order matters: state is destroyed first, while the timers it cancels on still exist,
// and prefs goes before the box it was given.
class GlobalStateTest : public ::testing::Test {
protected:
  QTemporaryDir dir;
  FakeTimers timers;
  FileSecretBox box{dir.filePath(".key")};
  Preferences prefs{dir.filePath("prefs.json"), box};
  GlobalState state{timers};
};

TEST_F(GlobalStateTest, InitWithNothingStoredGivesDefaults) {
  ASSERT_TRUE(state.initApp(10, 1280, prefs));
  EXPECT_EQ(*state.config(), Config{});
  EXPECT_EQ(state.config()->themeProps, defaultThemeProps());
  EXPECT_EQ(state.appState()->viewWidth, 1280);
  EXPECT_EQ(state.appState()->logs.maxLength(), 1000u);
  EXPECT_EQ(state.appState()->traffics.maxLength(), 30u);
}

TEST_F(GlobalStateTest, LegacyPatchMovesIntoConfigOnce) {
  prefs.setString("tarvo_config", R"({"mixed-port":7999})");
  ASSERT_TRUE(state.init(prefs));
  EXPECT_EQ(state.config()->patchTarvoConfig.mixedPort, 7999);
  EXPECT_FALSE(prefs.getString("tarvo_config"));
  // A second Preferences on the same file shows that the migrated value reached the disk and not
  // just the memory of the first.
  Preferences reopened(dir.filePath("prefs.json"), box);
  EXPECT_EQ(reopened.getConfig().value()->patchTarvoConfig.mixedPort, 7999);
}

TEST_F(GlobalStateTest, UnreadableConfigIsKeptAsideNotOverwritten) {
  // Keeps the expected error line out of the test output; the empty function set after init
  // removes this hook.
  commonPrint().setConsole([](const std::string&) {});
  const std::string text = R"({"networkProps":{"routeMode":"direct"},"overrideDns":true})";
  prefs.setString("config", text);
  // The failure is reported although the state is usable with defaults.
  EXPECT_FALSE(state.init(prefs));
  commonPrint().setConsole({});
  EXPECT_EQ(*state.config(), Config{});
  QStringList kept = QDir(dir.path()).entryList({"prefs.json.config-*"});
  ASSERT_EQ(kept.size(), 1);
  QFile f(dir.filePath(kept[0]));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll().toStdString(), text);
}

TEST_F(GlobalStateTest, UpdateConfigParamsRoutesAndUserAgent) {
  state.setPackageVersion("1.2.3");
  auto c = std::make_shared<Config>();
  // This route must give way to the public ranges under the default route mode, yet remain in the
  // stored configuration.
  c->patchTarvoConfig.tun.routeAddress = {"10.1.0.0/16"};
  state.setConfig(c);
  auto p = state.getUpdateConfigParams();
  EXPECT_EQ(p.config.tun.routeAddress, publicRouteAddresses());
  EXPECT_EQ(p.profileId, "");
  EXPECT_TRUE(p.params.selectedMap.empty());
  EXPECT_FALSE(p.params.isPatch);
  EXPECT_EQ(p.config.globalUa, "Lunvo/v1.2.3 Platform/linux");
  EXPECT_EQ(state.config()->patchTarvoConfig.tun.routeAddress, std::vector<std::string>{"10.1.0.0/16"});

  // A fresh copy, since the state shares the object passed to setConfig before.
  c = std::make_shared<Config>(*c);
  c->networkProps.routeMode = RouteMode::config;
  c->patchTarvoConfig.globalUa = "custom/1";
  Profile prof = Profile::normal("https://x", timers.now());
  prof.selectedMap.set("G", "A");
  c->profiles = {prof};
  c->currentProfileId = prof.id;
  state.setConfig(c);
  p = state.getUpdateConfigParams(true);
  EXPECT_EQ(p.config.tun.routeAddress, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_EQ(p.config.globalUa, "custom/1");
  EXPECT_EQ(p.profileId, prof.id);
  EXPECT_EQ(p.params.selectedMap, (StringMap{{"G", "A"}}));
  EXPECT_TRUE(p.params.isPatch);
  EXPECT_EQ(p.params.testUrl, c->appSetting.testUrl);
}

TEST_F(GlobalStateTest, CoreStateProfileName) {
  auto c = std::make_shared<Config>();
  EXPECT_EQ(state.getCoreState().currentProfileName, "");
  c->profiles = {Profile{.id = "17"}};
  c->currentProfileId = "17";
  state.setConfig(c);
  // The profile has no label, so its id serves as the name.
  EXPECT_EQ(state.getCoreState().currentProfileName, "17");
  EXPECT_EQ(state.getCoreState().bypassDomain.size(), 17u);
}

TEST_F(GlobalStateTest, UpdateLoopRunsPassesOneSecondApart) {
  std::vector<std::string> ran;
  std::function<void(std::optional<std::string>)> held;
  GlobalState::UpdateTask a = [&](auto done) { ran.push_back("a"); done(std::nullopt); };
  GlobalState::UpdateTask b = [&](auto done) {
    ran.push_back("b");
    // Keeping done leaves the pass open after b, so neither the timer nor another pass can start.
    held = done;  // completes later
  };
  state.handleStart({a, b});
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(state.startTime());
  state.startUpdateTasks();  // a pass is running: no second pass
  EXPECT_EQ(ran.size(), 2u);
  timers.advance(5s);
  EXPECT_EQ(ran.size(), 2u);
  held(std::nullopt);
  EXPECT_TRUE(state.updateTimerPending());
  // The second counts from the end of the pass, not from its start: 999 ms after held ran nothing
  // has happened, and 1 ms later a and b run again.
  timers.advance(999ms);
  EXPECT_EQ(ran.size(), 2u);
  timers.advance(1ms);
  EXPECT_EQ(ran.size(), 4u);
}

TEST_F(GlobalStateTest, FailingTaskIsLoggedAndLoopGoesOn) {
  std::vector<std::string> console;
  commonPrint().setConsole([&](const std::string& l) { console.push_back(l); });
  int runs = 0;
  state.handleStart({[&](auto done) {
    ++runs;
    done(std::optional<std::string>("core gone"));
  }});
  timers.advance(3s);
  commonPrint().setConsole({});
  // One run at the start and one after each of the three seconds, so the error did not break the
  // loop.
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(console.at(0), "[Movetta] update task failed: core gone");
}

TEST_F(GlobalStateTest, StartKeepsStartTimeAndStopClearsAndHalts) {
  int runs = 0;
  GlobalState::UpdateTask t = [&](auto done) { ++runs, done(std::nullopt); };
  state.handleStart({t});
  DateTime first = *state.startTime();
  // Moves the clock past the start time, which isStart needs because it compares strictly.
  timers.advance(10s);
  // Halts the loop but leaves the start time, so the following handleStart begins a new pass under
  // the old time.
  state.stopUpdateTasks();
  state.handleStart({t});
  EXPECT_EQ(*state.startTime(), first);
  EXPECT_TRUE(state.isStart());
  state.handleStop();
  EXPECT_FALSE(state.startTime());
  EXPECT_FALSE(state.isStart());
  int before = runs;
  timers.advance(5s);
  EXPECT_EQ(runs, before);
}

TEST_F(GlobalStateTest, StopDuringPassPreventsLaterPasses) {
  int runs = 0;
  std::function<void(std::optional<std::string>)> held;
  state.handleStart({[&](auto done) { ++runs, held = done; }});
  state.handleStop();
  // The pass belongs to the generation before the stop, so its late completion arms no timer.
  held(std::nullopt);
  timers.advance(5s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(state.updateTimerPending());
}

TEST_F(GlobalStateTest, StartWithoutListenersClearsStartTimeAndRunsNoTask) {
  testing::ScriptedCore handler{timers};
  TarvoCore core{handler};
  state.setTarvoCore(&core);
  int runs = 0;
  GlobalState::UpdateTask t = [&](auto done) { ++runs, done(std::nullopt); };
  std::vector<bool> results;
  // The scripted refusal makes handleStart clear the start time it had set before asking, and the
  // tasks are not started.
  handler.answer(ActionMethod::startListener, false);
  state.handleStart({t}, [&](bool listening) { results.push_back(listening); });
  EXPECT_FALSE(state.startTime());
  EXPECT_EQ(runs, 0);
  timers.advance(3s);
  EXPECT_EQ(runs, 0);
  handler.answer(ActionMethod::startListener, true);
  // After a refused start nothing is left pending, so the same task can be started again and runs
  // at once.
  state.handleStart({t}, [&](bool listening) { results.push_back(listening); });
  EXPECT_TRUE(state.startTime());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  // core is local and ends before the fixture's state, which would otherwise keep a dangling
  // pointer.
  state.setTarvoCore(nullptr);
}

}  // namespace
}  // namespace lunvo::app
