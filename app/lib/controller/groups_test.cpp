/*
 * Exercises how the controller refreshes proxy groups, recovers when the core reports none, sorts
 * proxies, and stores and sends the user's choice. The tests script the core's replies through the
 * fixture's handler, call the controller, then read the holders, the recorded requests or the
 * console lines. Debounced work moves only when a test advances the fake timers, while waitFor is
 * used where a completion arrives later. Choices and group names are kept in the current profile,
 * so tests that need them store a profile and make it current first.
 */
#include <QFile>

#include "testing/controller_fixture.h"

namespace lunvo::app {
namespace {

using namespace std::chrono_literals;
using testing::ControllerFixture;

// GLOBAL and two select groups.
std::string threeGroups() {
  // Only the three Selector entries count as groups; A is a plain proxy that serves as their
  // member. That gives the 3 in groupsAfter and in the recovery message.
  Json all = {
      {"GLOBAL", {{"name", "GLOBAL"}, {"type", "Selector"}, {"now", "One"}, {"all", {"One", "Two", "A"}}}},
      {"One", {{"name", "One"}, {"type", "Selector"}, {"now", "A"}, {"all", {"A"}}, {"hidden", false}}},
      {"Two", {{"name", "Two"}, {"type", "Selector"}, {"now", "A"}, {"all", {"A"}}, {"hidden", false}}},
      {"A", {{"name", "A"}, {"type", "Shadowsocks"}}},
  };
  return all.dump();
}

struct GroupsCase {
  const char* name;
  std::vector<std::string> replies;  // the last one repeats
  // Recovery pushes the local configuration again, so it needs a current profile. With false, the
  // refresh ends after the failure is logged.
  bool profileWithFile;
  std::size_t groupsAfter;
  std::size_t fullPushes;
  std::vector<std::string> lines;     // logged, in this order
  std::vector<std::string> notLines;  // never logged
};

class UpdateGroupsTest : public ControllerFixture, public ::testing::WithParamInterface<GroupsCase> {};

// One body covers success on a retry, recovery by a full push, and failure of both. In all of them
// the caller gets a success, so a failure can be seen only in the group count and the log.
TEST_P(UpdateGroupsTest, RetriesAndRecovery) {
  const GroupsCase& c = GetParam();
  if (c.profileWithFile) {
    addStoredProfile("41");
    setCurrent("41");
  }
  // Declared outside the handler lambda, which holds it by reference, so the position in the
  // replies carries over from one request to the next.
  std::size_t calls = 0;
  handler.answers[ActionMethod::getProxies] = [&](const Json&) {
    // The index stops at the last reply: with four replies, requests take 0, 1, 2, 3 and then 3
    // again. At least one reply is needed, even for a core that stays empty.
    return Json(c.replies[std::min(calls++, c.replies.size() - 1)]);
  };
  std::optional<Result<void>> done;
  controller->updateGroups([&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  EXPECT_TRUE(*done) << "a failed refresh never reaches the caller";
  EXPECT_EQ(holders->groupsProvider.value().size(), c.groupsAfter);
  EXPECT_EQ(pushes().size(), c.fullPushes);
  // Recovery has to send the whole configuration; a patch would not count.
  for (const auto& p : pushes()) { EXPECT_FALSE(p.params.isPatch); }
  // Index just past the last match. Starting the next search here enforces the order, while
  // unrelated lines may still stand between the expected ones.
  std::size_t at = 0;
  for (const auto& line : c.lines) {
    auto it = std::find_if(console.begin() + static_cast<std::ptrdiff_t>(at), console.end(),
                           [&](const std::string& l) { return l.find(line) != std::string::npos; });
    ASSERT_NE(it, console.end()) << "missing, or out of order: " << line;
    at = static_cast<std::size_t>(it - console.begin()) + 1;
  }
  for (const auto& line : c.notLines) { EXPECT_FALSE(logged(line)) << line; }
  // The running mark must be down again however the refresh ended, or a later recovery could not
  // start.
  EXPECT_FALSE(controller->groupRecoveryRunning());
}

// Both texts are searched for as substrings of a console line, so whatever the logger puts around
// them does not matter.
const std::string kFail = "更新代理组失败(内核未返回任何代理组): unknown error";
const std::string kRecover = "检测到内核无代理组, 使用本地配置重新下发一次";

INSTANTIATE_TEST_SUITE_P(
    Groups, UpdateGroupsTest,
    ::testing::Values(
        GroupsCase{"third_answer_has_groups", {"", "{}", threeGroups()}, true, 3, 0, {}, {kFail, kRecover}},
        GroupsCase{"three_empty_then_recovered",
                   {"", "", "", threeGroups()},
                   true,
                   3,
                   1,
                   {kFail, kRecover, "重新下发成功, 已恢复 3 个代理组"},
                   {}},
        GroupsCase{"three_empty_without_profile", {""}, false, 0, 0, {kFail}, {kRecover}},
        GroupsCase{"still_empty_after_push", {""}, true, 0, 1, {kFail, kRecover, "重新下发后内核仍无代理组, 请检查内核是否正常运行"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

using GroupsTest = ControllerFixture;

// Overlaps two refreshes that both find no groups. The second must finish by itself and leave the
// recovery to the first, or the core would get the configuration twice.
TEST_F(GroupsTest, RecoveryRunsOnceAtATime) {
  addStoredProfile("42");
  setCurrent("42");
  handler.answer(ActionMethod::getProxies, "");
  // Holding this reply keeps the first recovery waiting on its push, which is what makes the
  // overlap certain.
  handler.held.insert(ActionMethod::updateConfig);
  int finished = 0;
  controller->updateGroups([&](Result<void>) { ++finished; });
  ASSERT_TRUE(testing::waitFor([&] { return handler.count(ActionMethod::updateConfig) == 1; }));
  controller->updateGroups([&](Result<void>) { ++finished; });
  // The finished call is the second one, since the first still waits for the held reply.
  ASSERT_TRUE(testing::waitFor([&] { return finished == 1; }));
  EXPECT_EQ(handler.count(ActionMethod::updateConfig), 1u) << "a second recovery started";
  EXPECT_TRUE(controller->groupRecoveryRunning());
  handler.release(ActionMethod::updateConfig, "");
  ASSERT_TRUE(testing::waitFor([&] { return finished == 2; }));
  EXPECT_FALSE(controller->groupRecoveryRunning());
}

struct GlobalFilterCase {
  const char* name;
  std::string currentGroup;
  std::vector<std::string> expected;
};

class SortGlobalTest : public ControllerFixture, public ::testing::WithParamInterface<GlobalFilterCase> {};

// DIRECT and REJECT are dropped when the current group is a global one. The MyGlobalGroup case
// shows that the name need not equal GLOBAL exactly, and Choice shows that other groups keep all
// three in input order.
TEST_P(SortGlobalTest, DirectAndRejectLeftOutOfGlobalGroups) {
  Profile p = addStoredProfile("43");
  setCurrent("43");
  // Has an effect only because a profile was made current above.
  controller->updateCurrentGroupName(GetParam().currentGroup);
  std::vector<Proxy> in{{"DIRECT", "Direct"}, {"REJECT", "Reject"}, {"A", "Shadowsocks"}};
  std::vector<std::string> names;
  for (const auto& x : controller->getSortProxies(in, std::nullopt)) { names.push_back(x.name); }
  EXPECT_EQ(names, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Groups, SortGlobalTest,
                         ::testing::Values(GlobalFilterCase{"global", "GLOBAL", {"A"}},
                                           GlobalFilterCase{"contains_global", "MyGlobalGroup", {"A"}},
                                           GlobalFilterCase{"other_group", "Choice", {"DIRECT", "REJECT", "A"}}),
                         [](const auto& info) { return std::string(info.param.name); });

class SortTest : public ControllerFixture {
protected:
  void sortBy(ProxiesSortType t) {
    ProxiesStyle s = holders->proxiesStyleSettingProvider.value();
    s.sortType = t;
    holders->proxiesStyleSettingProvider.set(s);
  }
  std::vector<std::string> sorted(const std::vector<std::string>& names) {
    std::vector<Proxy> in;
    for (const auto& n : names) { in.push_back({n, "Shadowsocks"}); }
    std::vector<std::string> out;
    for (const auto& p : controller->getSortProxies(in, std::nullopt)) { out.push_back(p.name); }
    return out;
  }
  // sorted() passes no test URL, which resolves to this default, so delays must be recorded under
  // it to influence the order.
  const std::string url = kDefaultTestUrl;
};

// Delays of 0, 80 and 120 put n4, n3 and n1 first. Then come n0, never tested, and n2, failed with
// -1, ordered by name.
TEST_F(SortTest, ByDelayTestedFirstFastestFirstThenUntestedAndFailedByName) {
  sortBy(ProxiesSortType::delay);
  controller->setDelay({"n1", url, 120});
  controller->setDelay({"n2", url, -1});
  controller->setDelay({"n3", url, 80});
  controller->setDelay({"n4", url, 0});  // a test running counts as 0
  EXPECT_EQ(sorted({"n0", "n1", "n2", "n3", "n4"}), (std::vector<std::string>{"n4", "n3", "n1", "n0", "n2"}));
  // The untested and failed ones keep one order whatever the input order: the comparison is a
  // strict weak ordering.
  EXPECT_EQ(sorted({"z", "n2", "y", "n0", "x"}), (std::vector<std::string>{"n0", "n2", "x", "y", "z"}));
}

TEST_F(SortTest, ManyUntestedSortConsistently) {
  sortBy(ProxiesSortType::delay);
  std::vector<std::string> names;
  // 37 and 200 share no factor, so this yields each number from 0 to 199 once, in scattered order:
  // 0, 37, 74, 111, 148, 185, 22 and so on.
  for (int i = 0; i < 200; ++i) { names.push_back("p" + std::to_string((i * 37) % 200)); }
  // Gives every third proxy a result: p0 gets 50, p3 fails with -1, p6 gets 56. The others stay
  // untested, so all three kinds are mixed.
  for (int i = 0; i < 200; i += 3) { controller->setDelay({"p" + std::to_string(i), url, i % 2 ? -1 : 50 + i}); }
  auto a = sorted(names);
  std::reverse(names.begin(), names.end());
  EXPECT_EQ(sorted(names), a);
  // p0 holds 50, the lowest delay handed out.
  EXPECT_EQ(a.front(), "p0");
}

// The first check relies on the default sort type leaving the order alone. By name, 北京 (bei) comes
// before 上海 (shang), and alpha before both.
TEST_F(SortTest, ByNameUsesPinyinAndNoneKeepsCoreOrder) {
  std::vector<std::string> in{"上海", "alpha", "北京"};
  EXPECT_EQ(sorted(in), in);
  sortBy(ProxiesSortType::name);
  EXPECT_EQ(sorted(in), (std::vector<std::string>{"alpha", "北京", "上海"}));
}

// The second choice restarts the wait: made at 300 ms, it is sent at 900 ms and not at 600 ms. A
// is never sent.
TEST_F(GroupsTest, TwoProxyChoicesWithin600msSendOnlyTheSecond) {
  controller->changeProxyDebounce("Choice", "A");
  timers.advance(300ms);
  controller->changeProxyDebounce("Choice", "B");
  timers.advance(599ms);
  EXPECT_EQ(handler.count(ActionMethod::changeProxy), 0u);
  timers.advance(1ms);
  auto sent = handler.of(ActionMethod::changeProxy);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, R"({"group-name":"Choice","proxy-name":"B"})");
  EXPECT_EQ(handler.count(ActionMethod::closeConnections), 1u);
  settle();
  EXPECT_EQ(handler.count(ActionMethod::getProxies), 1u) << "the groups are refreshed after the change";
  EXPECT_EQ(holders->groupsProvider.value().size(), 2u);
}

TEST_F(GroupsTest, ChangeProxyLeavesConnectionsWhenSettingOff) {
  holders->appSettingProvider.updateState([](AppSettingProps p) {
    p.closeConnections = false;
    return p;
  });
  controller->changeProxy("Choice", "B");
  EXPECT_EQ(handler.count(ActionMethod::changeProxy), 1u);
  EXPECT_EQ(handler.count(ActionMethod::closeConnections), 0u);
}

TEST_F(GroupsTest, SameChoiceKeepsProfileButStillSendsChangeProxy) {
  Profile p = addStoredProfile("44");
  setCurrent("44");
  controller->updateCurrentSelectedMap("Choice", "B");
  ASSERT_EQ(*holders->profilesProvider.value()[0].selectedMap.get("Choice"), "B");
  // Lets the debounced save write the file, which is then deleted so that its return would reveal
  // a second save.
  timers.advance(600ms);
  ASSERT_TRUE(QFile::exists(dir.filePath("prefs.json")));
  QFile::remove(dir.filePath("prefs.json"));
  auto before = holders->profilesProvider.state();
  controller->updateCurrentSelectedMap("Choice", "B");
  controller->changeProxyDebounce("Choice", "B");
  timers.advance(600ms);
  EXPECT_EQ(holders->profilesProvider.state(), before) << "the profile was rewritten";
  EXPECT_FALSE(QFile::exists(dir.filePath("prefs.json"))) << "the preferences were saved again";
  EXPECT_EQ(handler.count(ActionMethod::changeProxy), 1u);
  settle();
}

// Without a current profile both calls are dropped quietly, and the group name reads back as
// empty.
TEST_F(GroupsTest, GroupNameAndChoiceNeedACurrentProfile) {
  controller->updateCurrentGroupName("Choice");
  controller->updateCurrentSelectedMap("Choice", "A");
  EXPECT_TRUE(holders->profilesProvider.value().empty());
  EXPECT_FALSE(controller->getCurrentGroupName());
  addStoredProfile("45");
  setCurrent("45");
  controller->updateCurrentGroupName("Choice");
  EXPECT_EQ(controller->getCurrentGroupName(), std::optional<std::string>("Choice"));
}

TEST_F(GroupsTest, ProvidersAndCurrentGroupsFromTheCore) {
  handler.answer(ActionMethod::getExternalProviders,
                 R"([{"name":"p1","type":"Proxy","count":2,"vehicle-type":"HTTP","update-at":"2024-01-02T03:04:05Z"}])");
  std::optional<Result<void>> done;
  controller->updateProviders([&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  ASSERT_TRUE(*done) << done->error();
  ASSERT_EQ(holders->providersProvider.value().size(), 1u);
  EXPECT_EQ(holders->providersProvider.value()[0].name, "p1");

  // Cleared so that the next wait cannot be satisfied by the providers' result.
  done.reset();
  controller->updateGroups([&](Result<void> r) { done = r; });
  ASSERT_TRUE(testing::waitFor([&] { return done.has_value(); }));
  auto current = controller->getCurrentGroups();
  ASSERT_EQ(current.size(), 1u);  // rule mode: GLOBAL is not shown
  EXPECT_EQ(current[0].name, "Choice");
  controller->changeMode(Mode::global);
  EXPECT_EQ(controller->getCurrentGroups().at(0).name, "GLOBAL");
  EXPECT_EQ(controller->getProxyCardState("Choice").proxyName, "A");
  EXPECT_EQ(controller->getRealTestUrl(std::nullopt), kDefaultTestUrl);
  // Returns the value from before the increment: 0 comes back while the holder already has 1.
  EXPECT_EQ(controller->addSortNum(), 0);
  EXPECT_EQ(holders->sortNumProvider.value(), 1);
}

}  // namespace
}  // namespace lunvo::app
