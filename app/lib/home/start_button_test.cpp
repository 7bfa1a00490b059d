/*
 * Drives the button model with a real controller over a fixture whose core handler, helper and
 * timers the test commands. A tap only queues its work, so tests advance the timers by 0 ms to let
 * it run. Holding the startListener answer freezes a start halfway, which lets the in-between look
 * be checked before the outcome.
 */
#include "home/start_button.h"

#include <gtest/gtest.h>

#include "testing/controller_fixture.h"

namespace lunvo::app {
namespace {

using namespace std::chrono_literals;

// 99 hours plus 3599999 ms is the last value formatted normally, as 99:59:59; from 100 hours on
// the same text comes from the cap.
TEST(RunTimeText, FormatsHoursMinutesSeconds) {
  struct Case {
    std::optional<std::int64_t> ms;
    const char* text;
  } cases[] = {
      {std::nullopt, "00:00:00"}, {0, "00:00:00"},          {59999, "00:00:59"},
      {3723000, "01:02:03"},      {99 * 3600000LL + 3599999, "99:59:59"},
      {100 * 3600000LL, "99:59:59"}, {360000000000LL, "99:59:59"},
  };
  for (const auto& c : cases) { EXPECT_EQ(formatRunTime(c.ms).toStdString(), c.text) << (c.ms ? *c.ms : -1); }
}

class StartButtonTest : public testing::ControllerFixture {
protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    // A current profile, finished initialisation and a valid subscription are the three conditions
    // for a tap to count; the tests below take them away one at a time.
    setCurrent(addStoredProfile("1").id);
    holders->initProvider.set(true);
    // The model asks for valid through the fixture on each check, so a test can change the field
    // after construction.
    button = std::make_unique<StartButtonModel>(*holders, *selectors, *controller, timers, [this] { return valid; });
  }
  std::string phase() const { return button->phase().toStdString(); }
  bool systemProxyFlag() const { return holders->networkSettingProvider.value().systemProxy; }
  void setTun(bool on) {
    holders->patchTarvoConfigProvider.updateState([on](TarvoConfig c) -> std::optional<TarvoConfig> {
      c.tun.enable = on;
      return c;
    });
  }

  bool valid = true;
  std::unique_ptr<StartButtonModel> button;
};

TEST_F(StartButtonTest, NotInitialisedIsHiddenAndIgnoresTaps) {
  holders->initProvider.set(false);
  EXPECT_EQ(phase(), "hidden");
  button->tap();
  // Would fire the queued start if the tap had wrongly made one; without it the zero count would
  // prove nothing.
  timers.advance(0ms);
  EXPECT_EQ(handler.count(ActionMethod::startListener), 0u);
}

TEST_F(StartButtonTest, WithoutProfileOrValidSubscriptionTapsDoNothing) {
  for (bool noProfile : {true, false}) {
    SCOPED_TRACE(noProfile ? "no profile" : "subscription not valid");
    if (noProfile) {
      holders->profilesProvider.set(std::make_shared<const std::vector<Profile>>());
    } else {
      valid = false;
      button->subscriptionChanged();
    }
    EXPECT_EQ(phase(), "disabled");
    EXPECT_EQ(button->labelKey().toStdString(), "disconnected");
    button->tap();
    timers.advance(1s);
    EXPECT_EQ(handler.count(ActionMethod::startListener), 0u);
    // Puts a current profile back, so in the second pass only the subscription can be what
    // disables the button.
    setCurrent(addStoredProfile("1").id);
  }
}

// How a start from the button ends, by what the core and the system allow.
struct StartCase {
  const char* name;
  bool listenerAnswer;          // what "startListener" answers
  bool tun;                     // the patch asks for TUN
  AuthorizeCode authorization;  // the helper's answer to a TUN push
  const char* finalPhase;
  const char* finalLabel;
  bool tunAfter;                // the patch's TUN switch afterwards
};

// The base is already a gtest fixture, so the parameter comes from the interface class rather than
// TestWithParam.
class StartButtonStart : public StartButtonTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartButtonStart, ConnectedOnlyWhenListenersAreUp) {
  const StartCase& c = GetParam();
  handler.answer(ActionMethod::startListener, c.listenerAnswer);
  // Holds back the answer set above until release, keeping the start under way for the checks in
  // the middle.
  handler.held.insert(ActionMethod::startListener);
  authorizer.code = c.authorization;
  setTun(c.tun);
  // Off beforehand, so finding it on later shows that the tap did it.
  holders->networkSettingProvider.updateState([](NetworkProps p) {
    p.systemProxy = false;
    return p;
  });

  button->tap();
  // The look changes at once; the label waits for the listeners.
  EXPECT_EQ(phase(), "starting");
  EXPECT_TRUE(button->shownRunning());
  EXPECT_EQ(button->labelKey().toStdString(), "disconnected");
  // At this point the shown state is already running while isStart() is still false, and tap
  // returns on that mismatch.
  button->tap();  // a second tap during the switch is ignored
  // Runs the queued step: the controller is asked to start and the system-proxy switch is set,
  // though the listeners have not answered.
  timers.advance(0ms);
  EXPECT_TRUE(systemProxyFlag()) << "starting points the system-proxy switch on";
  EXPECT_EQ(phase(), "starting");
  EXPECT_EQ(button->labelKey().toStdString(), "disconnected");
  ASSERT_TRUE(handler.release(ActionMethod::startListener));
  EXPECT_FALSE(handler.release(ActionMethod::startListener)) << "one start for two taps";
  timers.advance(600ms);  // the profile's first apply (and a TUN authorisation) follows the start
  settle();
  EXPECT_EQ(phase(), c.finalPhase);
  EXPECT_EQ(button->labelKey().toStdString(), c.finalLabel);
  EXPECT_EQ(holders->patchTarvoConfigProvider.value().tun.enable, c.tunAfter);
  // The helper is asked only after the listeners are up, so a failed start expects no question and
  // the two TUN cases expect one.
  EXPECT_EQ(authorizer.asked, c.tun && c.listenerAnswer ? 1 : 0);
  if (std::string(c.finalPhase) == "running") {
    timers.advance(2s);
    // The 600 ms advanced earlier leaves no trace here because the text rounds down to whole
    // seconds.
    EXPECT_EQ(button->runTimeText().toStdString(), "00:00:02");
  } else {
    EXPECT_EQ(button->runTimeText().toStdString(), "00:00:00");
    EXPECT_FALSE(selectors->proxyStateProvider.value().isStart) << "no system proxy onto a dead port";
  }
}

// A TUN problem does not stop the proxy: both TUN cases end in "running". They differ in the
// patch, where an error leaves the TUN switch on and "unsupported" turns it off.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartButtonStart,
    ::testing::Values(
        StartCase{"ListenersUp", true, false, AuthorizeCode::none, "running", "connected", false},
        StartCase{"StartListenerFails", false, false, AuthorizeCode::none, "stopped", "disconnected", false},
        StartCase{"TunHelperRefuses", true, true, AuthorizeCode::error, "running", "connected", true},
        StartCase{"TunUnsupported", true, true, AuthorizeCode::unsupported, "running", "connected", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartButtonTest, StopTurnsEverythingOff) {
  button->tap();
  // Nothing is held here, so this one step takes the start all the way to "running".
  timers.advance(0ms);
  ASSERT_EQ(phase(), "running");
  button->tap();
  EXPECT_EQ(phase(), "stopping");
  // The listeners are still up at this moment, but the label needs both the shown state and the
  // run state, so it drops as soon as the stop is tapped.
  EXPECT_EQ(button->labelKey().toStdString(), "disconnected");
  timers.advance(0ms);
  EXPECT_EQ(phase(), "stopped");
  EXPECT_FALSE(systemProxyFlag());
  EXPECT_EQ(handler.count(ActionMethod::stopListener), 1u);
  EXPECT_FALSE(holders->runTimeProvider.isStart());
  EXPECT_FALSE(selectors->proxyStateProvider.value().isStart);
  EXPECT_FALSE(global.updateTimerPending());
}

// No tap and no timer step: the run time change alone reaches onRunTime, which moves the shown
// state along with it, so "starting" and "stopping" are skipped.
TEST_F(StartButtonTest, FollowsAStartAndStopFromElsewhere) {
  controller->updateStatus(true);
  EXPECT_EQ(phase(), "running");
  EXPECT_EQ(button->labelKey().toStdString(), "connected");
  controller->updateStatus(false);
  EXPECT_EQ(phase(), "stopped");
}

}  // namespace
}  // namespace lunvo::app
