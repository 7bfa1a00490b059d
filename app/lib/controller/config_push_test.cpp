/*
 * Drives the controller's configuration push against the fixture's recording core and checks what
 * was sent, in which order, and what the controller remembers afterwards. A test first puts
 * settings and profiles into the holders, then calls updateTarvoConfig, applyProfile or a
 * debounced form, and finally reads the recorded pushes. Debounce waits and retry pauses pass only
 * as the fixture's timers are advanced. Steps that go through the authorizer or a download are
 * awaited with waitFor, while a plain push has already finished when the call returns.
 */
#include <QFile>
#include <QRegularExpression>

#include "testing/controller_fixture.h"

namespace lunvo::app {
namespace {

using namespace std::chrono_literals;
using testing::ControllerFixture;

using ConfigPushTest = ControllerFixture;

// One row per answer of the authorizer, with the expected outcome of switching TUN on from a state
// where no push has carried it yet.
struct TunCase {
  const char* name;
  AuthorizeCode code;
  bool restarted;
  bool tunSent;         // what the push of this call (or the restart's full push) carries
  bool patchTunAfter;   // the switch as the user sees it afterwards
  bool pushedTunAfter;  // what the controller remembers
  bool dialog;
};

// The fixture is inherited rather than aliased because the value-parameterized form needs
// WithParamInterface beside it.
class TunAuthorizationTest : public ControllerFixture, public ::testing::WithParamInterface<TunCase> {};

TEST_P(TunAuthorizationTest, SwitchingTunOn) {
  const TunCase& c = GetParam();
  authorizer.code = c.code;
  // Turns the switch on before the push. The setting is now true while the remembered value is
  // still false, and only that combination makes doUpdateTarvoConfig ask for rights.
  controller->updateTun();
  std::optional<Result<void>> done;
  controller->updateTarvoConfig(true, [&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  EXPECT_TRUE(*done);
  EXPECT_EQ(authorizer.asked, 1);
  // One push is expected in every row. On success the call itself sends nothing, since
  // afterAuthorization returns after restartCore, and the one recorded push comes from the
  // restart.
  auto p = pushes();
  ASSERT_EQ(p.size(), 1u);
  // After a fresh installation the restarted core gets the full configuration from initCore.
  EXPECT_EQ(p[0].params.isPatch, !c.restarted);
  // The push carries the TUN setting, not the remembered flag. After a refusal the setting stays
  // on and is sent as true, while pushedTunEnabled stays false; only the unsupported answer
  // switches the setting itself off.
  EXPECT_EQ(p[0].config.tun.enable, c.tunSent);
  EXPECT_EQ(process.calls, c.restarted ? std::vector<std::string>{"reStart"} : std::vector<std::string>{});
  EXPECT_EQ(holders->patchTarvoConfigProvider.value().tun.enable, c.patchTunAfter);
  EXPECT_EQ(controller->pushedTunEnabled(), c.pushedTunAfter);
  EXPECT_EQ(dialogs.messages.size(), c.dialog ? 1u : 0u);
  if (c.dialog) {
    EXPECT_EQ(dialogs.messages[0].title, "TUN is not available in the portable version");
    EXPECT_FALSE(dialogs.messages[0].cancelable);
  }
  if (c.restarted) { EXPECT_TRUE(logged("TUN 授权成功, 重启内核后由 initCore 重新下发配置")); }

  // The next push asks again only while TUN is on and the last push did not carry it.
  authorizer.code = AuthorizeCode::none;
  // Must be cleared, or the next waitFor would return at once on the first call's result.
  done.reset();
  controller->updateTarvoConfig(true, [&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  // After a refusal the setting is on and the remembered value off, so the count reaches 2. For
  // none and success both are on, and for unsupported both are off, so the comparison finds no
  // change and the count stays 1.
  EXPECT_EQ(authorizer.asked, c.code == AuthorizeCode::error ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    ConfigPush, TunAuthorizationTest,
    ::testing::Values(TunCase{"helper_running", AuthorizeCode::none, false, true, true, true, false},
                      TunCase{"installed_now", AuthorizeCode::success, true, true, true, true, false},
                      TunCase{"install_refused", AuthorizeCode::error, false, true, true, false, false},
                      TunCase{"portable", AuthorizeCode::unsupported, false, false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigPushTest, ThreeModeSwitchesWithin600msSendOnePatch) {
  // The core manager calls updateTarvoConfigDebounce on every change of the settings.
  for (Mode m : {Mode::direct, Mode::global, Mode::direct}) {
    controller->changeMode(m);
    controller->updateTarvoConfigDebounce();
    timers.advance(200ms);
  }
  // The calls came at 0, 200 and 400 ms and the clock stands at 600 ms, so the last call is only
  // 200 ms old and its wait is still running.
  EXPECT_TRUE(pushes().empty());
  // Brings the clock to 1000 ms, 600 ms after the last call, which lets the single pending task
  // run.
  timers.advance(400ms);
  auto p = pushes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].params.isPatch);
  // The settings are read when the push is built, so the last mode is sent and the global mode in
  // between never reaches the core.
  EXPECT_EQ(p[0].config.mode, Mode::direct);
}

TEST_F(ConfigPushTest, MissingProfileFileIsDownloadedBeforeThePush) {
  Profile p{.id = "21", .label = "sub", .url = testing::ProfileServer::url("/sub")};
  holders->profilesProvider.setProfile(p);
  setCurrent("21");
  // Precondition of the test: with the file present, doUpdateTarvoConfig would skip the download
  // and push directly.
  ASSERT_FALSE(files.check(p));
  std::optional<Result<void>> done;
  controller->updateTarvoConfig(false, [&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  ASSERT_TRUE(*done) << done->error();
  EXPECT_TRUE(files.check(p));
  EXPECT_EQ(validations, 1);
  ASSERT_EQ(pushes().size(), 1u);
  EXPECT_EQ(pushes()[0].profileId, "21");
  // Set only after the core accepted the push, from the modification time of the file just
  // restored.
  EXPECT_TRUE(controller->pushedProfileModified());
  // The stored record is not changed by restoring the file.
  EXPECT_FALSE(holders->profilesProvider.value()[0].lastUpdateDate);
}

// A failed download hands its error to the caller, and pushConfig is not reached.
TEST_F(ConfigPushTest, FailedRestoreSendsNothing) {
  Profile p{.id = "22", .url = testing::ProfileServer::url("/missing")};
  holders->profilesProvider.setProfile(p);
  setCurrent("22");
  std::optional<Result<void>> done;
  controller->updateTarvoConfig(false, [&](Result<void> r) { done = r; });
  // The clock has to move inside the polled condition, because each retry pause starts only after
  // the attempt before it has failed.
  ASSERT_TRUE(testing::waitFor([&] {
    timers.advance(1s);  // the download's retry pauses
    return done.has_value();
  }));
  EXPECT_FALSE(*done);
  EXPECT_TRUE(pushes().empty());
}

// An empty URL skips the file check altogether, as there is nowhere to fetch from. The push goes
// out although no file exists, so no modification time can be remembered.
TEST_F(ConfigPushTest, FileProfileWithoutUrlIsPushedAsItIs) {
  holders->profilesProvider.setProfile(Profile{.id = "23"});
  setCurrent("23");
  std::optional<Result<void>> done;
  controller->updateTarvoConfig(false, [&](Result<void> r) { done = r; });
  ASSERT_TRUE(done && *done);
  ASSERT_EQ(pushes().size(), 1u);
  EXPECT_EQ(pushes()[0].profileId, "23");
  EXPECT_FALSE(controller->pushedProfileModified());
}

// With a home frame, loadingRun turns the rejection into a dialog and reports success.
// doApplyProfile therefore does not stop early but goes on to groups and providers, and the caller
// sees success too.
TEST_F(ConfigPushTest, RejectedApplyWithHomeFrameShowsDialogAndStillRefreshesGroups) {
  controller->services().homeFrame = &homeFrame;
  handler.answer(ActionMethod::updateConfig, "yaml: line 3");
  std::optional<Result<void>> done;
  controller->applyProfile(false, [&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  EXPECT_TRUE(*done);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].title, "tip");
  EXPECT_EQ(dialogs.messages[0].message, "yaml: line 3");
  // Two nested runs: applyProfile opens the outer one and updateTarvoConfig the inner one, so the
  // indicator is set twice before it is cleared twice.
  EXPECT_EQ(homeFrame.loading, (std::vector<bool>{true, true, false, false}));
  EXPECT_GE(handler.count(ActionMethod::getProxies), 1u);
  EXPECT_EQ(handler.count(ActionMethod::getExternalProviders), 1u);
  EXPECT_FALSE(controller->pushedProfileModified());
}

// Without loadingRun in between, the core's reply reaches the caller as the error, and
// doApplyProfile stops before it asks for the groups.
TEST_F(ConfigPushTest, SilentRejectedApplyReachesCallerWithoutRefresh) {
  handler.answer(ActionMethod::updateConfig, "yaml: line 3");
  std::optional<Result<void>> done;
  controller->applyProfile(true, [&](Result<void> r) { done = r; });
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error(), "yaml: line 3");
  EXPECT_EQ(handler.count(ActionMethod::getProxies), 0u);
  // The collection is requested before the push, so it is counted even though the push was
  // rejected.
  EXPECT_EQ(handler.count(ActionMethod::forceGc), 1u);
  // Through the debouncer the error is only logged.
  controller->applyProfileDebounce(true);
  timers.advance(600ms);
  EXPECT_TRUE(logged("防抖任务执行失败[applyProfile]: yaml: line 3"));
}

TEST_F(ConfigPushTest, LogStreamFollowsSettingBeforeEachPush) {
  holders->appSettingProvider.updateState([](AppSettingProps p) {
    p.openLogs = true;
    return p;
  });
  controller->updateTarvoConfig(true);
  holders->appSettingProvider.updateState([](AppSettingProps p) {
    p.openLogs = false;
    return p;
  });
  controller->updateTarvoConfig(true);
  // The order matters: the log stream is switched before the configuration is sent, so messages
  // about that push already follow the setting.
  EXPECT_EQ(handler.methods(), (std::vector<ActionMethod>{ActionMethod::startLog, ActionMethod::updateConfig,
                                                          ActionMethod::stopLog, ActionMethod::updateConfig}));
}

// Delays under two different test URLs show that the whole map is replaced, not just the entries
// of one URL.
TEST_F(ConfigPushTest, ChangeProfileClearsEveryDelayAndApplies) {
  controller->setDelay({"A", "https://one.example/", 80});
  controller->setDelay({"B", "https://two.example/", 90});
  addStoredProfile("31");
  holders->currentProfileIdProvider.set(std::optional<std::string>("31"));
  controller->handleChangeProfile();
  EXPECT_TRUE(holders->delayDataSourceProvider.value().empty());
  ASSERT_EQ(pushes().size(), 1u);
  EXPECT_EQ(pushes()[0].profileId, "31");
  EXPECT_FALSE(pushes()[0].params.isPatch);
  settle();
}

TEST_F(ConfigPushTest, SelectedMapTravelsWithTheFullPush) {
  Profile p = addStoredProfile("32");
  p.selectedMap.set("Choice", "B");
  // The profile is a local copy, so the choice has to be stored back before the push can see it.
  holders->profilesProvider.setProfile(p);
  setCurrent("32");
  controller->updateTarvoConfig(false);
  ASSERT_EQ(pushes().size(), 1u);
  ASSERT_NE(pushes()[0].params.selectedMap.get("Choice"), nullptr);
  EXPECT_EQ(*pushes()[0].params.selectedMap.get("Choice"), "B");
}

// Settings saved with the controller open and no secret (from before the secret existed, or
// restored) never reach the core so: the push makes a secret, keeps it in the settings and
// sends the same one every time after.
TEST_F(ConfigPushTest, AnOpenControllerIsAlwaysPushedWithASecret) {
  holders->patchTarvoConfigProvider.updateState([](TarvoConfig c) -> std::optional<TarvoConfig> {
    c.externalController = ExternalControllerStatus::open;
    c.secret.reset();
    return c;
  });
  // The first round creates the secret and stores it; the second finds it non-empty and leaves the
  // settings alone.
  for (int round = 0; round < 2; ++round) {
    std::optional<Result<void>> done;
    controller->updateTarvoConfig(false, [&](Result<void> r) { done = r; });
    ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
    ASSERT_TRUE(*done);
  }
  const auto p = pushes();
  ASSERT_EQ(p.size(), 2u);
  ASSERT_TRUE(p[0].config.secret);
  // A generated secret is exactly 32 lowercase hexadecimal digits, which is 16 bytes.
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
  EXPECT_TRUE(hex.match(QString::fromStdString(*p[0].config.secret)).hasMatch()) << *p[0].config.secret;
  EXPECT_EQ(p[1].config.secret, p[0].config.secret);
  // The stored and the sent secret agree because pushConfig updates the settings before it builds
  // the parameters.
  EXPECT_EQ(holders->patchTarvoConfigProvider.value().secret, p[0].config.secret);
  // The secret is never written to the log.
  for (const auto& line : console) EXPECT_EQ(line.find(*p[0].config.secret), std::string::npos) << line;

  // A secret the user chose stays, and a closed controller is given none.
  struct Case {
    const char* name;
    ExternalControllerStatus status;
    std::optional<std::string> secret, sent;
  } cases[] = {
      {"chosen", ExternalControllerStatus::open, "chosen", "chosen"},
      {"closed", ExternalControllerStatus::close, std::nullopt, std::nullopt},
  };
  // Each case stops at a different half of the condition in pushConfig: the chosen secret is not
  // empty, and the closed controller is not open.
  for (const auto& c : cases) {
    holders->patchTarvoConfigProvider.updateState([&c](TarvoConfig t) -> std::optional<TarvoConfig> {
      t.externalController = c.status;
      t.secret = c.secret;
      return t;
    });
    std::optional<Result<void>> done;
    controller->updateTarvoConfig(false, [&](Result<void> r) { done = r; });
    ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); })) << c.name;
    // Pushes accumulate over the whole test, so the newest one belongs to this case.
    EXPECT_EQ(pushes().back().config.secret, c.sent) << c.name;
    EXPECT_EQ(holders->patchTarvoConfigProvider.value().secret, c.secret) << c.name;
  }
}

}  // namespace
}  // namespace lunvo::app
