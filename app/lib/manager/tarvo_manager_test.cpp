/*
 * Runs the manager against real holders, the core facade and a debouncer, with fake timers and a
 * recording handler in place of the core. Pushes enter as JSON lines through messages.addMessage;
 * requests to the core are read back with handler.sentOf and answered with handler.reply. Time
 * passes only when a test advances the timers, so waits are checked to the millisecond. Each test
 * calls makeManager itself, which leaves room to set state beforehand that the manager must not
 * react to.
 */
#include "manager/tarvo_manager.h"

#include <gtest/gtest.h>

#include "bridge/tarvo_core.h"
#include "common/timing.h"
#include "state/global_state.h"
#include "state/holders.h"
#include "state/selectors.h"
#include "testing/recording_handler.h"

namespace lunvo::app {
namespace {

using namespace std::chrono_literals;

using testing::RecordingHandler;

class RecordingPresenter final : public MessagePresenter {
public:
  std::vector<std::string> notices;
  void showMessage(const std::string&, const std::string&) override {}
  void showNotifier(const std::string& text) override { notices.push_back(text); }
};

// The controller's side as the manager sees it; the settings push goes through the debouncer
// and the facade as the controller's does, so the test sees what reaches the core.
class FakeController final : public ControllerOps {
public:
  FakeController(GlobalState& g, TarvoCore& c, Debouncer& d) : m_global(g), m_core(c), m_debouncer(d) {}
  int changeProfile = 0;
  int groupRefreshes = 0;
  std::vector<Delay> delays;
  void handleChangeProfile() override { ++changeProfile; }
  void updateTarvoConfigDebounce() override {
    // No delay is passed, so the debouncer's default applies, which the settings test pins at 600
    // ms. The parameters are read when the call fires, not when it is requested.
    m_debouncer.call(DebounceTag::updateTarvoConfig, [this]() -> std::optional<std::string> {
      m_core.updateConfig(m_global.getUpdateConfigParams(true), [](std::string) {});
      return std::nullopt;
    });
  }
  void updateGroupsDebounce() override { ++groupRefreshes; }
  void setDelay(const Delay& d) override { delays.push_back(d); }

private:
  GlobalState& m_global;
  TarvoCore& m_core;
  Debouncer& m_debouncer;
};

// Builds one line in the form the core pushes. A type of "loaded" with "sub" as data gives an
// object with those two members, written out as text.
std::string push(const std::string& type, Json data) { return Json{{"type", type}, {"data", std::move(data)}}.dump(); }

// Carries every member Connection::fromJsonOrThrow requires: id, start, the metadata and chains.
// Upload and download could be left out.
Json connectionJson(const std::string& id) {
  return Json{{"id", id},
              {"upload", 1},
              {"download", 2},
              {"start", "2024-05-06T07:08:09.123+08:00"},
              {"metadata", Json{{"uid", 1000},
                                {"network", "tcp"},
                                {"sourceIP", "127.0.0.1"},
                                {"sourcePort", "53211"},
                                {"destinationIP", "93.184.216.34"},
                                {"destinationPort", "443"},
                                {"host", "example.com"},
                                {"process", "curl"},
                                {"remoteDestination", "93.184.216.34"}}},
              {"chains", Json::array({"DIRECT"})}};
}

class TarvoManagerTest : public ::testing::Test {
protected:
  TarvoManagerTest() {
    global.setAppState(std::make_shared<const AppState>(AppState::initial(1000, 10)));
    global.setPresenter(&presenter);
  }
  void makeManager() {
    manager = std::make_unique<TarvoManager>(holders, selectors, core, controller, global, debouncer, messages);
  }

  // Members are built from top to bottom and destroyed in reverse. The manager comes last, so it
  // is gone before messages, on which its destructor still calls removeListener.
  FakeTimers timers;
  GlobalState global{timers};
  RecordingPresenter presenter;
  StateHolders holders{global};
  Selectors selectors{holders};
  TarvoMessage messages;
  RecordingHandler handler{timers, messages};
  TarvoCore core{handler};
  Debouncer debouncer{timers};
  FakeController controller{global, core, debouncer};
  std::unique_ptr<TarvoManager> manager;
};

// One pushed line and what must be there after it: the sizes of the log and request lists, and the
// texts shown as notices.
struct PushCase {
  std::string name;
  std::string line;
  std::size_t logs;
  std::size_t requests;
  std::vector<std::string> notices;
};

class TarvoManagerPushTest : public TarvoManagerTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(TarvoManagerPushTest, ReachesHoldersAndNotices) {
  const PushCase& c = GetParam();
  makeManager();
  messages.addMessage(c.line);
  EXPECT_EQ(holders.logsProvider.value().size(), c.logs);
  EXPECT_EQ(holders.requestsProvider.value().size(), c.requests);
  EXPECT_EQ(presenter.notices, c.notices);
}

// An error log with an empty payload and one with none are both stored, but neither gives a
// notice: the manager passes an empty text to showNotifier in both cases, and nothing reaches the
// presenter. The unreadable request, with a number as its id, leaves both lists empty.
INSTANTIATE_TEST_SUITE_P(
    Manager, TarvoManagerPushTest,
    ::testing::Values(PushCase{"info_log", push("log", Json{{"LogLevel", "info"}, {"Payload", "hello"}}), 1, 0, {}},
                      PushCase{"error_log_shown", push("log", Json{{"LogLevel", "error"}, {"Payload", "boom"}}), 1, 0,
                               {"boom"}},
                      PushCase{"error_log_empty_payload", push("log", Json{{"LogLevel", "error"}, {"Payload", ""}}), 1,
                               0, {}},
                      PushCase{"error_log_no_payload", push("log", Json{{"LogLevel", "error"}}), 1, 0, {}},
                      PushCase{"request", push("request", connectionJson("c1")), 0, 1, {}},
                      PushCase{"unreadable", push("request", Json{{"id", 3}}), 0, 0, {}}),
    [](const auto& info) { return info.param.name; });

// The pushes come at 0, 1 and 2 s and the loop ends at 3 s, so one second of the wait is already
// over when it ends. The refresh is due at 7 s.
TEST_F(TarvoManagerTest, DelayBurstRefreshesGroupsOnceFiveSecondsAfterTheLast) {
  makeManager();
  for (int i = 0; i < 3; ++i) {
    messages.addMessage(push("delay", Json{{"name", "P" + std::to_string(i)}, {"url", "http://t"}, {"value", 10 + i}}));
    timers.advance(1s);
  }
  ASSERT_EQ(controller.delays.size(), 3u);
  EXPECT_EQ(controller.delays[2], (Delay{"P2", "http://t", 12}));
  EXPECT_EQ(controller.groupRefreshes, 0);
  timers.advance(3999ms);  // 4999 ms after the last push
  EXPECT_EQ(controller.groupRefreshes, 0);
  timers.advance(1ms);
  EXPECT_EQ(controller.groupRefreshes, 1);
  // Ten more seconds show that the first two pushes left no timers of their own.
  timers.advance(10s);
  EXPECT_EQ(controller.groupRefreshes, 1);
}

TEST_F(TarvoManagerTest, LoadedProviderReplacesItsEntryThenRefreshesGroups) {
  ExternalProvider old{.name = "sub", .type = "Proxy", .count = 1, .vehicleType = "HTTP"};
  holders.providersProvider.set(std::vector<ExternalProvider>{old});
  makeManager();
  messages.addMessage(push("loaded", "sub"));
  auto asks = handler.sentOf("getExternalProvider");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["data"], "sub");
  EXPECT_EQ(controller.groupRefreshes, 0);  // waits for the reply
  // Only the count differs from the old entry, so finding 42 in the holder proves that the reply
  // was stored.
  ExternalProvider fresh = old;
  fresh.count = 42;
  handler.reply(asks[0], fresh.toJson().dump());
  EXPECT_EQ(holders.providersProvider.value().at(0).count, 42);
  EXPECT_EQ(controller.groupRefreshes, 1);

  // A reply that cannot be read changes nothing and refreshes nothing.
  messages.addMessage(push("loaded", "sub"));
  handler.reply(handler.sentOf("getExternalProvider").at(1), "{not json");
  EXPECT_EQ(holders.providersProvider.value().at(0).count, 42);
  EXPECT_EQ(controller.groupRefreshes, 1);
}

TEST_F(TarvoManagerTest, StatesGoOneAtATimeInTheOrderMade) {
  makeManager();
  EXPECT_TRUE(handler.sentOf("setState").empty()) << "the state at start reaches the core through its init";
  // Each pass flips the value, because an update that leaves the state equal would queue nothing.
  // Together with the ipv6 change below this makes four states.
  for (bool only : {true, false, true}) {
    holders.appSettingProvider.updateState([&](const AppSettingProps& a) {
      auto n = a;
      n.onlyStatisticsProxy = only;
      return n;
    });
  }
  holders.vpnSettingProvider.updateState([](const VpnProps& v) {
    auto n = v;
    n.ipv6 = !v.ipv6;
    return n;
  });
  ASSERT_EQ(handler.sentOf("setState").size(), 1u) << "the next waits for the previous reply";
  EXPECT_EQ(manager->pendingStates(), 4u);
  std::vector<std::pair<bool, bool>> seen;  // (onlyStatisticsProxy, ipv6) in send order
  // On pass i exactly i + 1 requests have gone out: the end of request i - 1 released request i.
  for (std::size_t i = 0; i < 4; ++i) {
    auto sent = handler.sentOf("setState");
    ASSERT_EQ(sent.size(), i + 1);
    // The state travels as JSON text inside the request's data, so it is parsed separately from
    // the request.
    auto state = *json::parse(sent[i]["data"].get<std::string>());
    seen.emplace_back(state["only-statistics-proxy"].get<bool>(), state["vpn-props"]["ipv6"].get<bool>());
    // The second request gets no reply. Its time-out reaches the same callback as a reply would,
    // so the third state still follows.
    if (i == 1) {
      timers.advance(30s);  // an unanswered request frees the slot at its time-out
    } else {
      handler.reply(sent[i], true);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {true, true}, {true, false}}));
  EXPECT_EQ(manager->pendingStates(), 0u);
}

// The first change comes at 0 ms and the second at 500 ms, which restarts the wait. Nothing has
// gone out at 1099 ms, and one patch goes out at 1100 ms.
TEST_F(TarvoManagerTest, SettingsChangesPushOnePatchSixHundredMillisecondsAfterTheLast) {
  makeManager();
  holders.patchTarvoConfigProvider.updateState([](const TarvoConfig& c) -> std::optional<TarvoConfig> {
    auto n = c;
    n.mixedPort = 7891;
    return n;
  });
  timers.advance(500ms);
  holders.overrideDnsProvider.set(!holders.overrideDnsProvider.value());
  timers.advance(599ms);
  EXPECT_TRUE(handler.sentOf("updateConfig").empty());
  timers.advance(1ms);
  auto pushes = handler.sentOf("updateConfig");
  ASSERT_EQ(pushes.size(), 1u);
  auto params = *json::parse(pushes[0]["data"].get<std::string>());
  EXPECT_EQ(params["params"]["is-patch"], true);
  // The port from the first change is in the patch although the second change restarted the timer.
  EXPECT_EQ(params["config"]["mixed-port"], 7891);
  // An update to the same value is no change.
  holders.overrideDnsProvider.set(holders.overrideDnsProvider.value());
  timers.advance(1s);
  EXPECT_EQ(handler.sentOf("updateConfig").size(), 1u);
}

// Setting "b" a second time adds no call, while going back to no profile is a change like the
// others and makes the third.
TEST_F(TarvoManagerTest, EveryProfileIdChangeAppliesAndTheSameIdDoesNot) {
  makeManager();
  holders.currentProfileIdProvider.set(std::optional<std::string>("a"));
  holders.currentProfileIdProvider.set(std::optional<std::string>("b"));
  holders.currentProfileIdProvider.set(std::optional<std::string>("b"));
  EXPECT_EQ(controller.changeProfile, 2);
  holders.currentProfileIdProvider.set(std::optional<std::string>());
  EXPECT_EQ(controller.changeProfile, 3);
}

// Two things are outstanding when the manager goes: the 5 s wait after the delay and the request
// for the provider. The reply, the timers, a new push and a profile change then each try a way
// back to it.
TEST_F(TarvoManagerTest, NothingReachesADisposedManager) {
  makeManager();
  messages.addMessage(push("delay", Json{{"name", "P"}, {"url", "http://t"}, {"value", 10}}));
  messages.addMessage(push("loaded", "sub"));
  manager.reset();
  handler.reply(handler.sentOf("getExternalProvider").at(0), "");
  timers.advance(10s);
  messages.addMessage(push("request", connectionJson("c2")));
  holders.currentProfileIdProvider.set(std::optional<std::string>("z"));
  // This one delay was stored before the reset.
  EXPECT_EQ(controller.delays.size(), 1u);
  EXPECT_EQ(controller.groupRefreshes, 0);
  EXPECT_EQ(controller.changeProfile, 0);
  EXPECT_EQ(holders.requestsProvider.value().size(), 0u);
}

}  // namespace
}  // namespace lunvo::app
