/*
 * Drives the controller through launch, start, stop, core restart and exit against fake services,
 * and checks the holders together with the calls those fakes recorded. A start opens the listeners
 * at once, while the profile push follows 600 ms later, so tests advance the timers and let
 * replies settle before counting pushes. Exit is checked as a chain whose later steps run even
 * after an earlier one failed. Tests read results directly where the fakes answer within the call,
 * and use waitFor where an apply has to finish first.
 */
#include <QFile>

#include "testing/controller_fixture.h"

namespace lunvo::app {
namespace {

using namespace std::chrono_literals;
using testing::ControllerFixture;

using LifecycleTest = ControllerFixture;

// With nothing pushed yet, a start queues a full push even without a profile. The 599 ms and 1 ms
// steps pin the debounce to exactly 600 ms.
TEST_F(LifecycleTest, StartWithNoProfileAppliesAfter600msWithEmptyProfileId) {
  std::optional<Result<void>> started;
  controller->updateStatus(true, [&](Result<void> r) { started = r; });
  ASSERT_TRUE(started && *started);
  EXPECT_TRUE(holders->runTimeProvider.isStart());
  EXPECT_EQ(handler.count(ActionMethod::startListener), 1u);
  timers.advance(599ms);
  EXPECT_TRUE(pushes().empty());
  timers.advance(1ms);
  settle();
  auto p = pushes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].profileId, "");
  EXPECT_FALSE(p[0].params.isPatch);
  // There is no profile file to take a time from, so the stamp stays empty and the next start
  // would push again.
  EXPECT_FALSE(controller->pushedProfileModified());
}

struct RestartCase {
  const char* name;
  bool rewriteFile;  // the file is newer than at the last push
  std::size_t pushesAfterStart;
};

class StartAfterPushTest : public ControllerFixture, public ::testing::WithParamInterface<RestartCase> {};

// Covers the choice a start makes between a new push and a plain IP check, using the file time
// remembered from an earlier push.
TEST_P(StartAfterPushTest, NewerFileReappliesUnchangedOnlyChecksIp) {
  addStoredProfile("11", "", 1700000000);
  setCurrent("11");
  std::optional<Result<void>> applied;
  controller->applyProfile(false, [&](Result<void> r) { applied = r; });
  ASSERT_TRUE(testing::waitFor([&] { return applied.has_value(); }));
  ASSERT_TRUE(*applied);
  // File times are given in seconds and remembered in microseconds, hence the factor of 1000000.
  ASSERT_EQ(controller->pushedProfileModified(), std::optional<std::int64_t>(1700000000LL * 1000000));
  // Lets the IP check queued by this first apply fire now, so that the count read next is a
  // settled baseline.
  timers.advance(600ms);
  std::int64_t ipChecks = holders->checkIpNumProvider.value();
  // 100 seconds later than the pushed version, which is enough for the start to see a newer file.
  if (GetParam().rewriteFile) { writeProfileFile("11", 1700000100); }

  controller->updateStatus(true);
  timers.advance(600ms);
  settle();
  EXPECT_EQ(pushes().size(), 1u + GetParam().pushesAfterStart);
  // An accepted apply asks for an IP check too, so both paths end with one more check.
  EXPECT_EQ(holders->checkIpNumProvider.value(), ipChecks + (GetParam().pushesAfterStart ? 0 : 1));
  // This path needs two waits: the first 600 ms bring the push, and only its acceptance queues the
  // IP check, which fires 600 ms after that.
  if (GetParam().rewriteFile) {
    timers.advance(600ms);
    EXPECT_EQ(holders->checkIpNumProvider.value(), ipChecks + 1);
    EXPECT_EQ(controller->pushedProfileModified(), std::optional<std::int64_t>(1700000100LL * 1000000));
  }
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, StartAfterPushTest,
                         ::testing::Values(RestartCase{"unchanged_file", false, 0}, RestartCase{"newer_file", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, StopClearsTrafficAndResetsCoreCounters) {
  controller->updateStatus(true);
  holders->trafficsProvider.add(Traffic::make(5, 6));
  holders->totalTrafficProvider.set(Traffic::make(50, 60));
  controller->updateStatus(false);
  EXPECT_EQ(holders->trafficsProvider.value().size(), 0u);
  EXPECT_EQ(holders->totalTrafficProvider.value(), Traffic{});
  // The run time must be empty and not 0, because 0 would still read as running.
  EXPECT_FALSE(holders->runTimeProvider.value());
  EXPECT_FALSE(global.startTime());
  EXPECT_EQ(handler.count(ActionMethod::resetTraffic), 1u);
  EXPECT_EQ(handler.count(ActionMethod::stopListener), 1u);
}

// The tasks run once at the start and again after a second, which makes two traffic samples. The
// total is replaced and not summed, so it stays at 200 after two reads.
TEST_F(LifecycleTest, RunTimeAndTrafficSampledOncePerSecond) {
  handler.answer(ActionMethod::getTraffic, R"({"up":10,"down":20})");
  handler.answer(ActionMethod::getTotalTraffic, R"({"up":100,"down":200})");
  controller->updateStatus(true);
  EXPECT_EQ(holders->runTimeProvider.value(), std::optional<std::int64_t>(0));
  timers.advance(1000ms);
  EXPECT_EQ(holders->runTimeProvider.value(), std::optional<std::int64_t>(1000));
  EXPECT_EQ(holders->trafficsProvider.value().size(), 2u);
  EXPECT_EQ(holders->totalTrafficProvider.value().down.value, 200);
}

TEST_F(LifecycleTest, UpdateModeCyclesRuleGlobalDirectRule) {
  const Mode expected[] = {Mode::global, Mode::direct, Mode::rule};
  EXPECT_EQ(holders->patchTarvoConfigProvider.value().mode, Mode::rule);
  for (Mode m : expected) {
    controller->updateMode();
    EXPECT_EQ(holders->patchTarvoConfigProvider.value().mode, m);
    // The saved configuration has to follow the holder on each change, or the next save would
    // write the old mode.
    EXPECT_EQ(global.config()->patchTarvoConfig.mode, m);
  }
}

// Each switch flips one field and keeps its neighbours, such as the bypass list and the tun
// device.
TEST_F(LifecycleTest, SwitchesToggleTheirHolderOnly) {
  bool proxy = holders->networkSettingProvider.value().systemProxy;
  auto bypass = holders->networkSettingProvider.value().bypassDomain;
  controller->updateSystemProxy();
  EXPECT_EQ(holders->networkSettingProvider.value().systemProxy, !proxy);
  EXPECT_EQ(holders->networkSettingProvider.value().bypassDomain, bypass);
  controller->updateTun();
  EXPECT_TRUE(holders->patchTarvoConfigProvider.value().tun.enable);
  EXPECT_EQ(holders->patchTarvoConfigProvider.value().tun.device, Tun{}.device);
  controller->updateAutoLaunch();
  EXPECT_TRUE(holders->appSettingProvider.value().autoLaunch);
  EXPECT_TRUE(handler.sent.empty()) << "a switch pushes nothing itself";
}

// A start without listeners must be undone completely: no run time, no start time, no timer, and
// one message for the user.
TEST_F(LifecycleTest, StartFailsWhenCoreDoesNotListen) {
  handler.answer(ActionMethod::startListener, false);
  std::optional<Result<void>> started;
  controller->updateStatus(true, [&](Result<void> r) { started = r; });
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);
  EXPECT_FALSE(holders->runTimeProvider.isStart());
  EXPECT_FALSE(global.startTime());
  EXPECT_FALSE(selectors->proxyStateProvider.value().isStart) << "the system proxy must not follow";
  ASSERT_EQ(dialogs.messages.size(), 1u);
  // Far beyond the 600 ms debounce, so a push queued by mistake would have shown up.
  timers.advance(5s);
  EXPECT_TRUE(pushes().empty());
  EXPECT_FALSE(global.updateTimerPending());
}

// A rejection is judged by when it comes: the first push after a start takes the start back, while
// a later patch that is refused leaves the proxy running.
TEST_F(LifecycleTest, RejectedApplyAfterStartStopsAgain) {
  handler.answer(ActionMethod::updateConfig, "profile does not parse");
  controller->updateStatus(true);
  // Still running here, since the listeners opened and the push that will be rejected has not been
  // sent yet.
  EXPECT_TRUE(holders->runTimeProvider.isStart());
  timers.advance(600ms);
  settle();
  EXPECT_EQ(pushes().size(), 1u);
  EXPECT_FALSE(holders->runTimeProvider.isStart());
  EXPECT_EQ(handler.count(ActionMethod::stopListener), 1u);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].message, "profile does not parse");
  // A later rejected patch while running does not stop the proxy.
  handler.answer(ActionMethod::updateConfig, "");
  // Nothing has been accepted so far, so this start pushes again and this time succeeds, which
  // ends the phase in which a rejection stops the run.
  controller->updateStatus(true);
  timers.advance(600ms);
  settle();
  ASSERT_TRUE(holders->runTimeProvider.isStart());
  handler.answer(ActionMethod::updateConfig, "bad port");
  controller->changeMode(Mode::global);
  // changeMode alters only the holder; the patch has to be queued separately.
  controller->updateTarvoConfigDebounce();
  timers.advance(600ms);
  EXPECT_EQ(pushes().back().params.isPatch, true);
  EXPECT_TRUE(holders->runTimeProvider.isStart());
}

// Only step 2 is made to fail. The calls recorded by the other fakes prove that the remaining
// steps still ran, and the error handed back names the step that failed.
TEST_F(LifecycleTest, ExitRunsEveryStepWhenCoreShutdownFails) {
  process.shutdownOk = false;
  controller->updateStatus(true);
  std::optional<Result<void>> exited;
  controller->handleExit([&](Result<void> r) { exited = r; });
  ASSERT_TRUE(exited);
  EXPECT_FALSE(*exited);
  EXPECT_NE(exited->error().find("the core did not stop"), std::string::npos);
  EXPECT_EQ(process.calls, (std::vector<std::string>{"shutdown", "destroy"}));
  EXPECT_EQ(systemProxy.stops, 1);
  EXPECT_TRUE(QFile::exists(dir.filePath("prefs.json"))) << "preferences not saved";
  EXPECT_EQ(tray.destroyed, 1);
  // Exit code 0 in spite of the failure, which is reported through the callback.
  EXPECT_EQ(system.exits, std::vector<int>{0});
  EXPECT_FALSE(holders->runTimeProvider.isStart());
  EXPECT_TRUE(logged("exit step 2 failed: the core did not stop"));
  EXPECT_TRUE(logged("save preferences"));
}

TEST_F(LifecycleTest, ExitWithoutFailureEndsNormally) {
  std::optional<Result<void>> exited;
  controller->handleExit([&](Result<void> r) { exited = r; });
  ASSERT_TRUE(exited && *exited);
  EXPECT_EQ(system.exits, std::vector<int>{0});
}

// The same action first minimises, with the proxy left on and the save delayed, and then, with the
// setting off, runs the whole exit.
TEST_F(LifecycleTest, BackOrExitFollowsMinimizeSetting) {
  controller->updateStatus(true);
  controller->handleBackOrExit();
  EXPECT_EQ(system.backs, 1);
  EXPECT_TRUE(system.exits.empty());
  EXPECT_TRUE(holders->runTimeProvider.isStart());
  // No file yet, as the save is still waiting in the debouncer.
  EXPECT_FALSE(QFile::exists(dir.filePath("prefs.json")));
  timers.advance(600ms);
  EXPECT_TRUE(QFile::exists(dir.filePath("prefs.json"))) << "minimising saves 600 ms later";

  holders->appSettingProvider.updateState([](AppSettingProps p) {
    p.minimizeOnExit = false;
    return p;
  });
  controller->handleBackOrExit();
  EXPECT_EQ(system.exits, std::vector<int>{0});
  EXPECT_EQ(systemProxy.stops, 1);
  EXPECT_FALSE(holders->runTimeProvider.isStart());
}

// Checks the order in which a fresh core is set up and that a silent launch hides the window
// without showing it first.
TEST_F(LifecycleTest, InitSilentLaunchInitialisesCoreAndNeverShowsWindow) {
  holders->appSettingProvider.updateState([](AppSettingProps p) {
    p.silentLaunch = true;
    p.autoCheckUpdate = false;
    return p;
  });
  std::optional<Result<void>> done;
  controller->init([&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  EXPECT_TRUE(*done);
  auto m = handler.methods();
  // Position of the first request of that kind, so a later repeat does not affect the comparison.
  auto pos = [&](ActionMethod x) { return std::find(m.begin(), m.end(), x) - m.begin(); };
  EXPECT_LT(pos(ActionMethod::getIsInit), pos(ActionMethod::setState));
  EXPECT_LT(pos(ActionMethod::setState), pos(ActionMethod::initTarvo));
  EXPECT_LT(pos(ActionMethod::initTarvo), pos(ActionMethod::updateConfig));
  EXPECT_EQ(window.calls, std::vector<std::string>{"hide"});
  EXPECT_TRUE(holders->initProvider.value());
  EXPECT_EQ(tray.updates, 1);
  EXPECT_FALSE(holders->runTimeProvider.isStart()) << "autoRun is off";
}

// Confirming the dialog removes the store. The application exits in any case, and the core is
// never initialised because init returns before that point.
TEST_F(LifecycleTest, InitWithUnreadablePreferencesDeletesStoreAndExits) {
  QString store = paths.sharedPreferencesPath();
  QDir().mkpath(QFileInfo(store).absolutePath());
  {
    QFile f(store);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{not json");
  }
  // Built on the damaged file, in place of the fixture's own preferences.
  Preferences broken(store, box);
  ASSERT_FALSE(broken.isInit());
  // Both controllers share one debouncer, and the destructor cancels its tags there, so the old
  // one goes before the new one is built.
  controller.reset();
  controller = std::make_unique<AppController>(
      ControllerDeps{*holders, *selectors, core, files, broken, paths, timers, debouncer}, services);
  controller->init();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].title, "tip");
  EXPECT_EQ(dialogs.messages[0].message, "The cache is corrupt. Do you want to clear it?");
  EXPECT_FALSE(QFile::exists(store));
  EXPECT_EQ(system.exits, std::vector<int>{0});
  EXPECT_EQ(handler.count(ActionMethod::initTarvo), 0u);
}

// After a restart the core is set up anew and the listeners open a second time, yet the run counts
// as the same one and keeps its start time.
TEST_F(LifecycleTest, RestartCoreReopensListenersAndKeepsStartTime) {
  controller->updateStatus(true);
  auto started = global.startTime();
  std::optional<Result<void>> done;
  controller->restartCore([&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  EXPECT_TRUE(*done);
  EXPECT_EQ(process.calls, std::vector<std::string>{"reStart"});
  // The plain start above does not initialise the core, so this single request comes from the
  // restart.
  EXPECT_EQ(handler.count(ActionMethod::initTarvo), 1u);
  EXPECT_EQ(handler.count(ActionMethod::startListener), 2u);
  EXPECT_EQ(global.startTime(), started);
  EXPECT_TRUE(holders->runTimeProvider.isStart());
}

TEST_F(LifecycleTest, UpdateStartToggles) {
  controller->updateStart();
  EXPECT_TRUE(holders->runTimeProvider.isStart());
  controller->updateStart();
  EXPECT_FALSE(holders->runTimeProvider.isStart());
}

// An unknown state is handled like a visible window and leads to hide; only a definite false leads
// to show.
TEST_F(LifecycleTest, UpdateVisibleHidesWhenUnknown) {
  window.visible = std::nullopt;
  controller->updateVisible();
  window.visible = false;
  controller->updateVisible();
  EXPECT_EQ(window.calls, (std::vector<std::string>{"hide", "show"}));
}

}  // namespace
}  // namespace lunvo::app
