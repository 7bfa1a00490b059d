/*
 * Drives the proxies list and the group tabs against a real controller, with the core's answers
 * scripted through the fixture's handler. Time moves only when a test advances the fake timers, so
 * a state change reaches the rows at the next timers.advance(0ms). The usual course is to set the
 * groups, build the model, attach a ModelChecker, change something, advance, and then compare rows
 * and counters. The checker must be attached before the change it is to observe.
 */
#include "views/proxies_model.h"

#include "testing/controller_fixture.h"
#include "testing/fake_proxy_actions.h"
#include "testing/model_checker.h"
#include "views/groups_model.h"

namespace lunvo::app::views {
namespace {

using namespace std::chrono_literals;

// Builds a group whose current node is its first member, which is why a fresh "Choice" group shows
// row 0 as selected. With no members the current node stays unset.
Group group(const std::string& name, GroupType type, const std::vector<std::string>& members,
            std::optional<std::string> testUrl = std::nullopt) {
  Group g{.type = type, .hidden = false, .testUrl = std::move(testUrl), .name = name};
  for (const auto& m : members) { g.all.push_back({m, "Shadowsocks", std::nullopt}); }
  if (!members.empty()) { g.now = members.front(); }
  return g;
}

class ProxiesModelTest : public testing::ControllerFixture {
protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    addStoredProfile("1");
    setCurrent("1");
    // Delays are stored per node and test URL. Tests that call setDelay directly need the URL the
    // controller resolves when a group names none, or the rows would not find the value.
    url = controller->getRealTestUrl(std::nullopt);
    actions = std::make_unique<ControllerProxyActions>(*controller, core, global);
  }
  void setGroups(std::vector<Group> groups) {
    holders->groupsProvider.set(std::move(groups));
    // Runs the zero-delay refresh that models already built have scheduled; without it they would
    // still show the old groups.
    timers.advance(0ms);
  }
  void sortBy(ProxiesSortType type) {
    // Works on a copy and sets it back whole, so the holder sees a new value and the other style
    // settings stay as they were.
    ProxiesStyle style = holders->proxiesStyleSettingProvider.value();
    style.sortType = type;
    holders->proxiesStyleSettingProvider.set(style);
    timers.advance(0ms);
  }
  static std::vector<std::string> names(const ProxiesModel& m) {
    std::vector<std::string> out;
    for (const auto& r : m.rows()) { out.push_back(r.proxy.name); }
    return out;
  }
  // The core answers each delay test with the value the test set for the node.
  void answerDelays(std::map<std::string, std::int64_t> values) {
    // The request arrives as a JSON string that itself holds JSON, hence the second parse, and the
    // reply is dumped back into a string the same way. The map is captured by value because the
    // answer runs after answerDelays has returned. A node missing from it answers -1, a failed
    // test.
    handler.answers[ActionMethod::asyncTestDelay] = [values](const Json& data) {
      Json req = *json::parse(data.get<std::string>());
      std::string name = req["proxy-name"].get<std::string>();
      auto it = values.find(name);
      return Json(Delay{name, req["test-url"].get<std::string>(), it == values.end() ? -1 : it->second}.toJson().dump());
    };
  }
  std::string url;
  std::unique_ptr<ControllerProxyActions> actions;
};

// One row of the sort table: the members in the group's own order, the delays in the store before
// the model is built, and the order the rows must end up in.
struct SortCase {
  const char* name;
  ProxiesSortType type;
  std::vector<std::string> members;
  std::map<std::string, std::int64_t> stored;  // the store holds twice what is shown
  std::vector<std::string> order;
};

class ProxiesSortTest : public ProxiesModelTest, public ::testing::WithParamInterface<SortCase> {};

TEST_P(ProxiesSortTest, RowsInDisplayOrder) {
  const SortCase& c = GetParam();
  setGroups({group("Choice", GroupType::Selector, c.members)});
  for (const auto& [n, v] : c.stored) { controller->setDelay({n, url, v}); }
  ProxiesModel model{*holders, *selectors, *actions, timers, "Choice"};
  // Attached before the sort type changes, so it sees the rows move and can show that the list was
  // rearranged without a reset.
  testing::ModelChecker checker(model);
  sortBy(c.type);
  checker.verify();
  EXPECT_EQ(names(model), c.order);
  EXPECT_EQ(checker.resets, 0);
}

// In the delay case n4 (0), n3 (160) and n1 (240) come first in rising order. n0 has no delay and
// n2 has failed with -1, so both go to the end, ordered by name. In the pinyin case 北京 (beijing)
// precedes 上海 (shanghai). The last argument turns each case's name into part of the test's name,
// where GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Orders, ProxiesSortTest,
    ::testing::Values(
        SortCase{"none_keeps_the_groups_order", ProxiesSortType::none, {"n2", "n0", "n1"}, {{"n0", 10}}, {"n2", "n0", "n1"}},
        // Fastest first, a running test counting as 0; untested and failed last, by name.
        SortCase{"delay",
                 ProxiesSortType::delay,
                 {"n0", "n1", "n2", "n3", "n4"},
                 {{"n1", 240}, {"n2", -1}, {"n3", 160}, {"n4", 0}},
                 {"n4", "n3", "n1", "n0", "n2"}},
        SortCase{"delay_untested_only", ProxiesSortType::delay, {"z", "y", "x"}, {}, {"x", "y", "z"}},
        SortCase{"name_by_pinyin", ProxiesSortType::name, {"上海", "alpha", "北京"}, {}, {"alpha", "北京", "上海"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A single test updates its card in place; a group test re-sorts the list once all are in.
TEST_F(ProxiesModelTest, SingleTestKeepsPlacesGroupTestResorts) {
  // No node has a delay yet, so sorting by delay falls back to the names and gives a, b, c.
  setGroups({group("Choice", GroupType::Selector, {"a", "b", "c"})});
  sortBy(ProxiesSortType::delay);
  ProxiesModel model{*holders, *selectors, *actions, timers, "Choice"};
  testing::ModelChecker checker(model);
  ASSERT_EQ(names(model), (std::vector<std::string>{"a", "b", "c"}));

  answerDelays({{"a", 1000}, {"b", 1400}, {"c", 20}});
  model.testDelay(2);
  // The answer comes in asynchronously, so each poll also advances the timers to let a scheduled
  // refresh run. The stored 20 is shown halved, as 10 ms.
  ASSERT_TRUE(testing::waitFor([&] {
    timers.advance(0ms);
    return model.data(model.index(2), ProxiesModel::DelayTextRole).toString() == "10 ms";
  }));
  // c is now the only node with a delay and would sort first, yet it stays in row 2 because a
  // delay change alone does not set m_resort.
  EXPECT_EQ(names(model), (std::vector<std::string>{"a", "b", "c"})) << "a single test does not move its card";
  EXPECT_EQ(model.data(model.index(2), ProxiesModel::DelayStateRole).toString(), "fast");
  EXPECT_EQ(checker.moves, 0);

  // Holding the answers back keeps the group test running long enough to observe the "testing"
  // state in every row.
  handler.held.insert(ActionMethod::asyncTestDelay);
  model.testGroup();
  EXPECT_TRUE(model.testing());
  timers.advance(0ms);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(model.data(model.index(r), ProxiesModel::DelayStateRole).toString(), "testing") << r;
  }
  // Lets the held answers go one at a time until none is left.
  while (handler.release(ActionMethod::asyncTestDelay)) {}
  ASSERT_TRUE(testing::waitFor([&] {
    timers.advance(0ms);
    return !model.testing();
  }));
  // One more turn for a refresh scheduled as the test finished; the new order depends on it.
  timers.advance(0ms);
  checker.verify();
  // The shown delays are 10 for c, 500 for a and 700 for b, so c moves from last place to first.
  EXPECT_EQ(names(model), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(model.data(model.index(1), ProxiesModel::DelayTextRole).toString(), "500 ms");
  EXPECT_EQ(model.data(model.index(1), ProxiesModel::DelayColourRole).toString(), "#4caf50");
  EXPECT_EQ(model.data(model.index(2), ProxiesModel::DelayColourRole).toString(), "#c57f0a") << "700 ms is slow";
  EXPECT_GT(checker.moves, 0);
  EXPECT_EQ(checker.resets, 0);
  // The count is 1 after both tests: the group test raised it once and the single test not at all.
  EXPECT_EQ(holders->sortNumProvider.value(), 1);
}

TEST_F(ProxiesModelTest, CardRoles) {
  setGroups({group("Choice", GroupType::Selector, {"HK01", "JP Tokyo", "DIRECT"})});
  ProxiesModel model{*holders, *selectors, *actions, timers, "Choice"};
  // Reads through index and data as a view would, so the checks cover the role mapping and not
  // just the row structs.
  auto role = [&](int row, int r) { return model.data(model.index(row), r); };
  EXPECT_EQ(role(0, ProxiesModel::KeyRole).toString(), "Choice.HK01");
  EXPECT_EQ(role(0, ProxiesModel::DisplayNameRole).toString(), QString::fromUtf8("🇭🇰 HK01"));
  EXPECT_EQ(role(1, ProxiesModel::CountryCodeRole).toString(), "JP");
  // No country is found in this name, so it is shown without a flag.
  EXPECT_EQ(role(2, ProxiesModel::DisplayNameRole).toString(), "DIRECT");
  EXPECT_TRUE(role(0, ProxiesModel::SelectedRole).toBool()) << "the group's current node";
  EXPECT_FALSE(role(1, ProxiesModel::SelectedRole).toBool());
  EXPECT_EQ(role(0, ProxiesModel::DelayStateRole).toString(), "untested");
  // Never tested gives an invalid variant, not a number.
  EXPECT_FALSE(role(0, ProxiesModel::DelayRole).isValid());
  EXPECT_EQ(model.groupType(), "Selector");
  EXPECT_EQ(model.cardType(), "expand");

  testing::ModelChecker checker(model);
  // Goes through the controller rather than select, to show that the rows follow a choice made
  // elsewhere.
  controller->updateCurrentSelectedMap("Choice", "JP Tokyo");
  timers.advance(0ms);
  checker.verify();
  EXPECT_FALSE(role(0, ProxiesModel::SelectedRole).toBool());
  EXPECT_TRUE(role(1, ProxiesModel::SelectedRole).toBool());
  controller->setDelay({"DIRECT", url, -1});
  timers.advance(0ms);
  checker.verify();
  EXPECT_EQ(role(2, ProxiesModel::DelayTextRole).toString(), "Timeout");
  // Neither count can be negative, so a sum of 0 proves both are 0: the selection and the delay
  // changed in place.
  EXPECT_EQ(checker.resets + checker.moves, 0);
}

// A tap in a select group stores the choice and asks the core to switch, once.
TEST_F(ProxiesModelTest, SelectSendsOneChangeProxy) {
  setGroups({group("Choice", GroupType::Selector, {"A", "B"}), group("Balance", GroupType::LoadBalance, {"A", "B"})});
  ProxiesModel model{*holders, *selectors, *actions, timers, "Choice"};
  EXPECT_TRUE(model.select(1));
  // The choice is in the profile at once, before any time has passed; only the message to the core
  // waits for the debounce.
  EXPECT_EQ(*holders->profilesProvider.value()[0].selectedMap.get("Choice"), "B");
  // Long enough for the debounced switch to be sent.
  timers.advance(600ms);
  auto sent = handler.of(ActionMethod::changeProxy);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, R"({"group-name":"Choice","proxy-name":"B"})");
  // Row 7 is outside the two rows, so select refuses it before looking up a name.
  EXPECT_FALSE(model.select(7));
}

TEST_F(ProxiesModelTest, GroupThatAllowsNoChoiceOnlyShowsTheNotice) {
  setGroups({group("Balance", GroupType::LoadBalance, {"A", "B"})});
  // Records the calls instead of passing them on, so the test can show which ones were not made.
  testing::FakeProxyActions fake;
  ProxiesModel model{*holders, *selectors, fake, timers, "Balance"};
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_FALSE(model.select(0));
  // The prefix comes from the fake's text lookup, which shows that the notice was resolved from
  // its key first.
  EXPECT_EQ(fake.notices, std::vector<std::string>{"text:notSelectedTip"});
  EXPECT_TRUE(fake.choices.empty());
  EXPECT_TRUE(fake.changes.empty());
}

TEST_F(ProxiesModelTest, GroupListedTwiceAndUnknownGroup) {
  setGroups({group("Choice", GroupType::Selector, {"A", "A", "B"})});
  ProxiesModel model{*holders, *selectors, *actions, timers, "Choice"};
  // Both rows named A survive because their keys differ.
  EXPECT_EQ(model.rowCount(), 3);
  model.setGroupName("Nope");
  EXPECT_EQ(model.rowCount(), 0);
  // A name with no group yields an empty list, and the group type reads as Selector.
  EXPECT_EQ(model.groupType(), "Selector");
}

// The tabs: the group to show first, then the current group, then the first; a change that
// keeps the count keeps the tab.
TEST_F(ProxiesModelTest, TabsFollowTheGroupList) {
  // The tabs share this store of offsets through a shared pointer; this test only needs one to
  // build the model.
  auto offsets = std::make_shared<ScrollOffsets>();
  GroupsModel tabs{*holders, *selectors, *actions, timers, offsets};
  EXPECT_TRUE(tabs.empty());
  EXPECT_EQ(tabs.currentIndex(), -1);
  // Named before any group exists; it takes effect once the list arrives.
  tabs.setGroupToShowFirst("Two");
  testing::ModelChecker checker(tabs);

  setGroups({group("One", GroupType::Selector, {"A"}), group("Two", GroupType::Selector, {"A"}),
             group("Three", GroupType::Selector, {"B"})});
  // setGroups has advanced once already; this second turn runs whatever the first one scheduled.
  timers.advance(0ms);
  checker.verify();
  EXPECT_EQ(tabs.count(), 3);
  EXPECT_EQ(tabs.currentIndex(), 1);
  EXPECT_EQ(holders->profilesProvider.value()[0].currentGroupName, "Two") << "the tab on screen is recorded";

  tabs.setCurrentIndex(2);
  timers.advance(0ms);
  EXPECT_EQ(holders->profilesProvider.value()[0].currentGroupName, "Three");

  // Renamed, same count: the tab stays.
  setGroups({group("Uno", GroupType::Selector, {"A"}), group("Dos", GroupType::Selector, {"A"}),
             group("Tres", GroupType::Selector, {"B"})});
  timers.advance(0ms);
  checker.verify();
  // The count is still 3, so index 2 is kept although the name there changed from Three to Tres.
  EXPECT_EQ(tabs.currentIndex(), 2);
  EXPECT_EQ(tabs.currentName(), "Tres");

  // One more group: back to the group to show first (gone), else the current group.
  controller->updateCurrentGroupName("Dos");
  // Going from 3 to 4 groups makes the tab be chosen again. "Two" no longer exists, so the current
  // group "Dos" decides, at index 1.
  setGroups({group("Uno", GroupType::Selector, {"A"}), group("Dos", GroupType::Selector, {"A"}),
             group("Tres", GroupType::Selector, {"B"}), group("Cuatro", GroupType::Selector, {"B"})});
  timers.advance(0ms);
  EXPECT_EQ(tabs.currentIndex(), 1);

  // An unknown name is refused and leaves the tab where it was.
  EXPECT_FALSE(tabs.selectGroup("Gone"));
  EXPECT_EQ(tabs.currentIndex(), 1);
  EXPECT_TRUE(tabs.selectGroup("Cuatro"));
  EXPECT_EQ(tabs.currentIndex(), 3);
  timers.advance(0ms);
  EXPECT_TRUE(tabs.data(tabs.index(3), GroupsModel::CurrentRole).toBool());

  // Direct mode: no group, no tab.
  holders->patchTarvoConfigProvider.updateState([](const TarvoConfig& c) {
    // The callback receives a const value, so it changes a copy and returns that as the new state.
    TarvoConfig n = c;
    n.mode = Mode::direct;
    return std::optional<TarvoConfig>(n);
  });
  timers.advance(0ms);
  checker.verify();
  EXPECT_TRUE(tabs.empty());
  EXPECT_EQ(tabs.currentIndex(), -1);
  EXPECT_EQ(checker.resets, 0);
}

TEST_F(ProxiesModelTest, ScrollOffsetsOutliveTheScreen) {
  auto offsets = std::make_shared<ScrollOffsets>();
  {
    // This model lives only inside the block; the offsets remain because the test holds the store
    // too.
    GroupsModel tabs{*holders, *selectors, *actions, timers, offsets};
    tabs.setScrollOffset("One", 1200);
    tabs.setScrollOffset("Two", 0);
  }
  GroupsModel again{*holders, *selectors, *actions, timers, offsets};
  EXPECT_EQ(again.scrollOffset("One"), 1200);
  // The second argument caps the result: 1200 is cut to 600 here, while a limit of 5000 below
  // leaves it at 1200. A result of -1 means there is nothing to restore, either because the offset
  // is 0 or because the group has none.
  EXPECT_EQ(again.restoreOffset("One", 600), 600) << "a group that lost nodes opens at its end";
  EXPECT_EQ(again.restoreOffset("One", 5000), 1200);
  EXPECT_EQ(again.restoreOffset("Two", 5000), -1) << "an offset of 0 does not jump";
  EXPECT_EQ(again.restoreOffset("Three", 5000), -1);
}

}  // namespace
}  // namespace lunvo::app::views
