#include "home/proxy_selector.h"

#include <gtest/gtest.h>

#include "testing/controller_fixture.h"
#include "testing/fake_proxy_actions.h"
#include "views/proxies_model.h"

namespace lunvo::app::home {
namespace {

using namespace std::chrono_literals;
using testing::ProfileServer;

TEST(CardGroupName, FollowsGlobalElseTheFirstGroup) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> group;
  } cases[] = {
      {{}, std::nullopt},
      {{"GLOBAL"}, "GLOBAL"},
      {{"Proxy", "Global-Select"}, "Global-Select"},
      {{"Proxy", "Auto"}, "Proxy"},
      {{"Proxy", "myglobal", "GLOBAL"}, "myglobal"},
  };
  for (const auto& c : cases) { EXPECT_EQ(cardGroupName(c.names), c.group) << ::testing::PrintToString(c.names); }
}

TEST(ProxySelectorView, ValueTextAndBadgeByState) {
  using S = account::SubscriptionStatus;
  const S valid{true, std::nullopt};
  const S expired{false, std::string("Plan expired")};
  const S invalidNoReason{false, std::nullopt};
  struct Case {
    const char* name;
    ProxySelectorInput in;
    bool valid;
    std::string value;
    bool isKey;
    std::optional<std::int64_t> badge;
    DelayTone tone = DelayTone::green;
  } cases[] = {
      {"selected, 99 ms", {{"Proxy"}, valid, "HK 01", true, 99}, true, "HK 01", false, 99, DelayTone::green},
      {"100 ms is orange", {{"Proxy"}, valid, "HK 01", true, 100}, true, "HK 01", false, 100, DelayTone::orange},
      {"199 ms is orange", {{"Proxy"}, valid, "HK 01", true, 199}, true, "HK 01", false, 199, DelayTone::orange},
      {"200 ms is red", {{"Proxy"}, valid, "HK 01", true, 200}, true, "HK 01", false, 200, DelayTone::red},
      {"1 ms shows", {{"Proxy"}, valid, "HK 01", true, 1}, true, "HK 01", false, 1},
      {"test running", {{"Proxy"}, valid, "HK 01", true, 0}, true, "HK 01", false, std::nullopt},
      {"test failed", {{"Proxy"}, valid, "HK 01", true, -1}, true, "HK 01", false, std::nullopt},
      {"never tested", {{"Proxy"}, valid, "HK 01", true, std::nullopt}, true, "HK 01", false, std::nullopt},
      {"group not among the core's", {{"Proxy"}, valid, "HK 01", false, 50}, true, "HK 01", false, std::nullopt},
      {"nothing selected", {{"Proxy"}, valid, std::nullopt, true, 50}, true, "无", false, std::nullopt},
      {"expired plan with groups", {{"Proxy"}, expired, "HK 01", true, 50}, false, "Plan expired", false, std::nullopt},
      {"invalid without reason", {{"Proxy"}, invalidNoReason, "HK 01", true, 50}, false, "invalidSubscription", true,
       std::nullopt},
      {"no groups, expired", {{}, expired, std::nullopt, false, std::nullopt}, false, "Plan expired", false,
       std::nullopt},
      {"no groups, valid", {{}, valid, std::nullopt, false, std::nullopt}, false, "noNodesAvailable", true,
       std::nullopt},
      {"no groups, invalid without reason", {{}, invalidNoReason, std::nullopt, false, std::nullopt}, false,
       "noNodesAvailable", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySelectorView v = proxySelectorView(c.in);
    EXPECT_EQ(v.valid, c.valid);
    EXPECT_EQ(v.valueText, c.value);
    EXPECT_EQ(v.valueIsKey, c.isKey);
    EXPECT_EQ(v.badge, c.badge);
    if (c.badge) { EXPECT_EQ(v.tone, c.tone); }
  }
}

Group group(const std::string& name, const std::vector<std::string>& members) {
  Group g{.type = GroupType::Selector, .hidden = false, .name = name};
  for (const auto& m : members) { g.all.push_back({m, "Shadowsocks", std::nullopt}); }
  if (!members.empty()) { g.now = members.front(); }
  return g;
}

class ProxySelectorModelTest : public testing::ControllerFixture {
protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    addStoredProfile("1");
    setCurrent("1");
    holders->groupsProvider.set({group("Proxy", {"HK 01", "JP 01"})});
    timers.advance(0ms);
    actions = std::make_unique<views::ControllerProxyActions>(*controller, core, global);
    model = std::make_unique<ProxySelectorModel>(*holders, *selectors, *controller, *actions,
                                                 [this] { return status; });
  }
  std::string value() const { return model->valueText().toStdString(); }
  std::string key() const { return model->messageKey().toStdString(); }

  account::SubscriptionStatus status{true, std::nullopt};
  std::unique_ptr<views::ControllerProxyActions> actions;
  std::unique_ptr<ProxySelectorModel> model;
};

// A node picked in the sheet's group view is stored, sent to the core and shown on the card
// at once; its delay follows as it is measured (halved, as every delay on screen).
TEST_F(ProxySelectorModelTest, NodePickedInTheSheetReachesTheCoreAndTheCard) {
  int changes = 0;
  QObject::connect(model.get(), &ProxySelectorModel::changed, [&] { ++changes; });
  EXPECT_EQ(value(), "HK 01");
  views::ProxiesModel list{*holders, *selectors, *actions, timers, "Proxy"};
  ASSERT_TRUE(list.select(1));
  EXPECT_EQ(value(), "JP 01");
  EXPECT_GT(changes, 0);
  timers.advance(600ms);
  auto sent = handler.of(ActionMethod::changeProxy);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, R"({"group-name":"Proxy","proxy-name":"JP 01"})");

  EXPECT_EQ(model->badgeText().toStdString(), "");
  const std::string url = controller->getRealTestUrl(std::nullopt);
  changes = 0;
  controller->setDelay({"JP 01", url, 300});
  timers.advance(0ms);
  EXPECT_GT(changes, 0) << "the card follows the new node's delay";
  EXPECT_EQ(model->badgeText().toStdString(), "150ms");
  EXPECT_EQ(model->badgeTone().toStdString(), "orange");
  controller->setDelay({"HK 01", url, 20});  // the node no longer selected
  timers.advance(0ms);
  EXPECT_EQ(model->badgeText().toStdString(), "150ms");
}

TEST_F(ProxySelectorModelTest, UpdateSubscriptionNeedsAProfileWithAnAddress) {
  model->updateSubscription();
  EXPECT_EQ(key(), "disableNodeSubscriptionUpdate");
  EXPECT_EQ(model->messageKind(), int(MessageKind::error));
  setCurrent(std::nullopt);
  model->updateSubscription();
  EXPECT_EQ(key(), "noFoundSubscription");
  EXPECT_EQ(model->messageKind(), int(MessageKind::error));
  setCurrent("gone");
  model->updateSubscription();
  EXPECT_EQ(key(), "disableNodeSubscriptionUpdate");
}

TEST_F(ProxySelectorModelTest, UpdateSubscriptionReportsProgressThenTheOutcome) {
  struct Case {
    const char* path;
    MessageKind kind;
    const char* key;
  } cases[] = {{"/sub", MessageKind::success, "updateNodeSubscriptionSuccess"},
               {"/missing", MessageKind::error, "updateNodeSubscriptionError"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    addStoredProfile("2", ProfileServer::url(c.path));
    setCurrent("2");
    model->openSheet();
    model->updateSubscription();
    EXPECT_EQ(key(), "updateNodeSubscription");
    EXPECT_EQ(model->messageKind(), int(MessageKind::progress));
    // A failed download may wait out its retries on the fake clock.
    ASSERT_TRUE(testing::waitFor([&] {
      settle();
      timers.advance(1s);
      return model->messageKind() != int(MessageKind::progress);
    }));
    EXPECT_EQ(model->messageKind(), int(c.kind));
    EXPECT_EQ(key(), c.key);
    EXPECT_EQ(model->messageDetail().isEmpty(), c.kind == MessageKind::success);
  }
}

TEST_F(ProxySelectorModelTest, ClosedSheetIgnoresALateAnswer) {
  addStoredProfile("2", ProfileServer::url("/sub"));
  setCurrent("2");
  model->openSheet();
  model->updateSubscription();
  model->closeSheet();
  EXPECT_EQ(model->messageKind(), -1);
  settle();
  ASSERT_TRUE(testing::waitFor([&] {
    settle();
    return holders->profilesProvider.value().back().lastUpdateDate.has_value();
  }));
  EXPECT_EQ(model->messageKind(), -1);
}

TEST_F(ProxySelectorModelTest, OpeningTakesTheProfilesCurrentGroupAndKeepsItOtherwise) {
  controller->updateCurrentGroupName("Proxy");
  model->openSheet();
  EXPECT_EQ(model->groupToShowFirst().toStdString(), "Proxy");
  // A profile without a current group keeps the last one (shared across models).
  addStoredProfile("3");
  setCurrent("3");
  ProxySelectorModel other(*holders, *selectors, *controller, *actions, [] { return account::SubscriptionStatus{}; });
  other.openSheet();
  EXPECT_EQ(other.groupToShowFirst().toStdString(), "Proxy");
}

// The sheet's speed button tests the profile's current group (else the first) and ends with
// the success line once every node answered, failures included.
TEST_F(ProxySelectorModelTest, DelayTestOfTheCurrentGroupEndsWithSuccess) {
  testing::FakeProxyActions fake;
  ProxySelectorModel m(*holders, *selectors, *controller, fake, [] { return account::SubscriptionStatus{}; });
  EXPECT_FALSE(m.testDelays()) << "no group in this mode";
  EXPECT_EQ(m.messageKind(), -1);

  fake.groups = {group("Auto", {"A1"}), group("Proxy", {"HK 01", "JP 01"})};
  controller->updateCurrentGroupName("Proxy");
  m.openSheet();
  ASSERT_TRUE(m.testDelays());
  EXPECT_EQ(m.messageKey().toStdString(), "testingNodeLatency");
  EXPECT_EQ(m.messageKind(), int(MessageKind::progress));
  ASSERT_EQ(fake.asked.size(), 2u);
  EXPECT_EQ(fake.asked[0].node, "HK 01");
  fake.answer(0, 40);
  EXPECT_EQ(m.messageKind(), int(MessageKind::progress)) << "one node still under test";
  fake.answer(1, -1);
  EXPECT_EQ(m.messageKey().toStdString(), "nodeTestCompleted");
  EXPECT_EQ(m.messageKind(), int(MessageKind::success));

  controller->updateCurrentGroupName("Elsewhere");
  fake.asked.clear();
  ASSERT_TRUE(m.testDelays());
  ASSERT_EQ(fake.asked.size(), 1u);
  EXPECT_EQ(fake.asked[0].node, "A1") << "the first group when the current one is not shown";
}

}  // namespace
}  // namespace lunvo::app::home
