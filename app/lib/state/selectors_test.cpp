/*
 * Tests set app state through StateHolders, then read values derived from it through Selectors
 * providers. The fixture supplies the navigation list, a subscription holder and a validity flag
 * through SelectorInputs, so those answers are under test control. Reads repeated after further
 * writes check that a provider recomputes, while tests that count changed signals check that an
 * unchanged result stays silent. proxiesColumns, shownDelay and resolveProxyCard are also called
 * directly.
 */
#include "state/selectors.h"

#include <gtest/gtest.h>

namespace lunvo::app {
namespace {

// hidden defaults to an explicit false because a group with no flag at all is left out of the
// first mode's names, just like a hidden one. A test of that case has to pass std::nullopt.
Group group(std::string name, GroupType type, std::optional<bool> hidden = false, std::optional<std::string> now = {},
            std::optional<std::string> testUrl = {}, std::vector<Proxy> all = {}) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  g.hidden = hidden;
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  g.all = std::move(all);
  return g;
}

NavigationItem nav(PageLabel label, std::vector<NavigationItemMode> modes) {
  NavigationItem i;
  i.label = label;
  i.modes = std::move(modes);
  return i;
}

// The navigation entries as the navigation service lists them ("tools" stands for resources).
std::vector<NavigationItem> fakeNavigation(bool openLogs) {
  using M = NavigationItemMode;
  // The order matters: labelsOf keeps it and the expectations compare whole lists.
  std::vector<NavigationItem> items{nav(PageLabel::dashboard, {M::mobile, M::desktop}),
                                    nav(PageLabel::requests, {M::more}), nav(PageLabel::connections, {M::more}),
                                    nav(PageLabel::tools, {M::more})};
  // Logs has desktop and more but no mobile, so a narrow view can offer it only under "More". Its
  // place before plans puts it second in the wide list.
  if (openLogs) { items.push_back(nav(PageLabel::logs, {M::desktop, M::more})); }
  items.push_back(nav(PageLabel::plans, {M::mobile, M::desktop}));
  items.push_back(nav(PageLabel::profile, {M::mobile, M::desktop}));
  return items;
}

std::vector<PageLabel> labelsOf(const std::vector<NavigationItem>& items) {
  std::vector<PageLabel> out;
  for (const auto& i : items) { out.push_back(i.label); }
  return out;
}

class SelectorsTest : public ::testing::Test {
protected:
  // The app state goes into global before the holders are built over it, and the holders exist
  // before Selectors takes a reference to them.
  SelectorsTest() {
    global.setAppState(std::make_shared<const AppState>(AppState::initial(1000, 10)));
    holders = std::make_unique<StateHolders>(global);
    SelectorInputs in;
    in.navigationItems = fakeNavigation;
    in.subscriptionStatus = &subscription;
    // valid is read at call time, so a test that flips it then emits subscription.changed() to
    // have the new answer picked up.
    in.isSubscriptionValid = [this] { return valid; };
    sel = std::make_unique<Selectors>(*holders, in);
  }
  // Changes the mode in a copy of the current config, so the other settings stay as they were.
  void setMode(Mode m) {
    holders->patchTarvoConfigProvider.updateState([m](TarvoConfig c) -> std::optional<TarvoConfig> {
      c.mode = m;
      return c;
    });
  }
  // The id is fixed at "1", so a second call replaces the first profile, with its label and
  // selections. The profile is stored before its id becomes current, so the id never points at a
  // profile that is not there yet.
  void setProfile(StringMap selected, std::optional<std::string> label = {}) {
    Profile p;
    p.id = "1";
    p.label = std::move(label);
    p.selectedMap = std::move(selected);
    holders->profilesProvider.setProfile(p);
    holders->currentProfileIdProvider.set(std::optional<std::string>("1"));
  }

  // Members are destroyed in reverse order: sel goes first, while the holders, subscription and
  // timers it depends on still exist.
  FakeTimers timers;
  GlobalState global{timers};
  std::unique_ptr<StateHolders> holders;
  // Only its changed signal matters here; the answer itself comes from valid.
  HolderBase subscription;
  bool valid = true;
  std::unique_ptr<Selectors> sel;
};

TEST_F(SelectorsTest, CurrentGroupsByMode) {
  // Select alone passes the first filter: GLOBAL is kept for global mode, Auto and Backup have
  // other types, Spare is hidden and NoFlag has no flag.
  holders->groupsProvider.set(std::vector<Group>{
      group("GLOBAL", GroupType::Selector), group("Auto", GroupType::URLTest), group("Backup", GroupType::Fallback),
      group("Select", GroupType::Selector), group("Spare", GroupType::Selector, true),
      group("NoFlag", GroupType::Selector, std::nullopt)});
  // Reads the provider anew on each call, so the same check serves after every mode change.
  auto names = [&] { return sel->groupNamesStateProvider.value().groupNames; };
  EXPECT_EQ(names(), std::vector<std::string>{"Select"});
  setMode(Mode::global);
  EXPECT_EQ(names(), std::vector<std::string>{"GLOBAL"});
  setMode(Mode::direct);
  EXPECT_TRUE(sel->currentGroupsStateProvider.value().value.empty());
  EXPECT_TRUE(sel->proxiesSelectorStateProvider.value().groupNames.empty());
  EXPECT_EQ(sel->trayStateProvider.value().groups.size(), 6u);  // unfiltered
}

TEST_F(SelectorsTest, NavigationByWidth) {
  holders->appSettingProvider.updateState([](AppSettingProps a) {
    a.openLogs = true;
    return a;
  });
  // 600 still counts as mobile, while 601 further down already gets the desktop entries.
  holders->viewWidthProvider.set(600.0);
  using P = PageLabel;
  EXPECT_EQ(labelsOf(sel->currentNavigationsStateProvider.value().value),
            (std::vector<P>{P::dashboard, P::plans, P::profile}));
  EXPECT_EQ(sel->homeStateProvider.value().viewMode, ViewMode::mobile);
  // Logs goes off and on again with no read in between, so the next read must reflect the last
  // write.
  holders->appSettingProvider.updateState([](AppSettingProps a) {
    a.openLogs = false;
    return a;
  });
  holders->appSettingProvider.updateState([](AppSettingProps a) {
    a.openLogs = true;
    return a;
  });
  // Logs comes last because fakeNavigation adds it after tools.
  EXPECT_EQ(labelsOf(sel->moreToolsSelectorStateProvider.value().navigationItems),
            (std::vector<P>{P::requests, P::connections, P::tools, P::logs}));
  holders->viewWidthProvider.set(601.0);
  EXPECT_EQ(labelsOf(sel->currentNavigationsStateProvider.value().value),
            (std::vector<P>{P::dashboard, P::logs, P::plans, P::profile}));
  holders->appSettingProvider.updateState([](AppSettingProps a) {
    a.openLogs = false;
    return a;
  });
  holders->appSettingProvider.updateState([](AppSettingProps a) {
    a.openLogs = true;
    return a;
  });
  // Logs still carries the more mode, but the wide main list shows it now, so "More" drops it
  // rather than listing it twice.
  EXPECT_EQ(labelsOf(sel->moreToolsSelectorStateProvider.value().navigationItems),
            (std::vector<P>{P::requests, P::connections, P::tools}));
}

// The layout's width arrives after the first computation (the state starts with the
// display's width): the width alone moves Logs into or out of the "More" list.
TEST_F(SelectorsTest, MoreToolsFollowTheWidthAlone) {
  holders->appSettingProvider.updateState([](AppSettingProps a) {
    a.openLogs = true;
    return a;
  });
  using P = PageLabel;
  holders->viewWidthProvider.set(1280.0);
  EXPECT_EQ(labelsOf(sel->moreToolsSelectorStateProvider.value().navigationItems),
            (std::vector<P>{P::requests, P::connections, P::tools}));
  holders->viewWidthProvider.set(390.0);
  EXPECT_EQ(labelsOf(sel->moreToolsSelectorStateProvider.value().navigationItems),
            (std::vector<P>{P::requests, P::connections, P::tools, P::logs}));
  // Going back to the wide view shows that the list follows the width both ways and does not stick
  // after the first change.
  holders->viewWidthProvider.set(1280.0);
  EXPECT_EQ(labelsOf(sel->moreToolsSelectorStateProvider.value().navigationItems),
            (std::vector<P>{P::requests, P::connections, P::tools}));
}

TEST_F(SelectorsTest, ColumnsTable) {
  struct Row {
    double w;
    ProxiesLayout layout;
    int want;
  };
  using L = ProxiesLayout;
  // The rows sit on both sides of the width steps: 900 gives 3 and 901 gives 4. The count does not
  // simply grow with width, as 1600 gives 5 but 1601 gives 2. Tight has one column more than
  // standard at 1500 (6 against 5), and loose one fewer at 900 (2 against 3).
  for (const auto& r : {Row{0, L::standard, 2}, Row{601, L::standard, 3}, Row{900, L::standard, 3},
                        Row{901, L::standard, 4}, Row{1500, L::standard, 5}, Row{1600, L::standard, 5},
                        Row{1601, L::standard, 2}, Row{1500, L::tight, 6}, Row{500, L::loose, 1},
                        Row{900, L::loose, 2}}) {
    EXPECT_EQ(proxiesColumns(r.w, r.layout), r.want) << r.w;
  }
  // The provider has to agree with the function: with the layout untouched, 901 gives the same 4
  // as the standard row.
  holders->viewWidthProvider.set(901.0);
  EXPECT_EQ(sel->getProxiesColumnsProvider.value(), 4);
}

TEST_F(SelectorsTest, ShownDelays) {
  // Halves are rounded down: 301 becomes 150 and 1 becomes 0.
  EXPECT_EQ(shownDelay(301), 150);
  EXPECT_EQ(shownDelay(1), 0);
  EXPECT_EQ(shownDelay(0), 0);
  // Integer halving would turn -1 into 0, so negative values must pass through unchanged to stay
  // distinct from 0.
  EXPECT_EQ(shownDelay(-1), -1);
  EXPECT_EQ(shownDelay(std::nullopt), std::nullopt);
}

TEST_F(SelectorsTest, CardResolvesThroughNestedGroupsAndReadsItsDelay) {
  holders->groupsProvider.set(std::vector<Group>{
      group("Proxy", GroupType::Selector), group("Auto", GroupType::URLTest, false, "HK-1", "https://auto/204")});
  // Proxy's stored choice is Auto, itself a group, so the walk goes on to Auto's now. The card
  // ends at HK-1 with the test URL of Auto.
  setProfile(StringMap{{"Proxy", "Auto"}});
  EXPECT_EQ(sel->getProxyCardStateProvider("Proxy").value(), (ProxyCardState{"HK-1", "https://auto/204"}));
  auto& delay = sel->getDelayProvider({"Proxy", std::nullopt});
  EXPECT_EQ(delay.value(), std::nullopt);
  holders->delayDataSourceProvider.setDelay({"HK-1", holders->appSettingProvider.value().testUrl, 80});
  EXPECT_EQ(delay.value(), std::nullopt);  // stored under another URL
  // The lookup needs both the resolved node and the resolved URL. The stored 301 is then shown as
  // 150.
  holders->delayDataSourceProvider.setDelay({"HK-1", "https://auto/204", 301});
  EXPECT_EQ(delay.value(), 150);
  EXPECT_EQ(&sel->getDelayProvider({"Proxy", std::nullopt}), &delay);  // equal arguments, same member
}

TEST_F(SelectorsTest, CardWithoutChoiceOrNowResolvesEmpty) {
  holders->groupsProvider.set(std::vector<Group>{group("Proxy", GroupType::Selector)});
  setProfile({});
  // With nothing to follow, the name is an empty string, while the delay below is null.
  EXPECT_EQ(sel->getProxyCardStateProvider("Proxy").value().proxyName, "");
  EXPECT_EQ(sel->getDelayProvider({"Proxy", std::nullopt}).value(), std::nullopt);
}

TEST_F(SelectorsTest, CardResolutionStopsOnCycle) {
  holders->groupsProvider.set(std::vector<Group>{group("A", GroupType::Selector, false, "B"),
                                                 group("B", GroupType::Selector, false, "A")});
  // The groups point at each other, A to B to A, so a walk that did not notice repeats would hang
  // here. Either name is accepted because the test is about ending, not about where.
  auto s = resolveProxyCard({"A", std::nullopt}, holders->groupsProvider.value(), {});
  EXPECT_TRUE(s.proxyName == "A" || s.proxyName == "B");
}

TEST_F(SelectorsTest, DelayMemberIgnoresOtherProxies) {
  holders->groupsProvider.set(std::vector<Group>{});
  auto& a = sel->getDelayProvider({"A", std::nullopt});
  int notified = 0;
  QObject::connect(&a, &HolderBase::changed, [&] { ++notified; });
  std::string url = holders->appSettingProvider.value().testUrl;
  // Same URL and value but another node: the result for A stays null, so its member must not
  // signal.
  holders->delayDataSourceProvider.setDelay({"B", url, 10});
  EXPECT_EQ(notified, 0);
  holders->delayDataSourceProvider.setDelay({"A", url, 10});
  EXPECT_EQ(notified, 1);
  // A names no group, so it stands for itself under the app's test URL, and 10 is shown as 5.
  EXPECT_EQ(a.value(), 5);
}

TEST_F(SelectorsTest, RealTestUrlAndSelectedNames) {
  // An empty URL counts as no URL, so both this and null fall back to the default.
  EXPECT_EQ(sel->getRealTestUrlProvider(std::optional<std::string>("")).value(), kDefaultTestUrl);
  EXPECT_EQ(sel->getRealTestUrlProvider(std::nullopt).value(), kDefaultTestUrl);
  EXPECT_EQ(sel->getRealTestUrlProvider(std::optional<std::string>("https://x")).value(), "https://x");
  holders->groupsProvider.set(std::vector<Group>{group("Auto", GroupType::URLTest, false, "JP")});
  setProfile(StringMap{{"Auto", "HK"}});
  // The two providers differ on purpose: this one gives the profile's stored choice HK, the next
  // one the group's running choice JP, which wins for a URLTest group.
  EXPECT_EQ(sel->getProxyNameProvider("Auto").value(), "HK");
  EXPECT_EQ(sel->getSelectedProxyNameProvider("Auto").value(), "JP");
  EXPECT_EQ(sel->getSelectedProxyNameProvider("Nope").value(), std::nullopt);
}

TEST_F(SelectorsTest, GroupSelectorStateForMissingGroup) {
  // Auto exists, but as a URLTest group it is not among the current groups, so its state comes
  // back with defaults. The sort number and columns do not depend on the group and are still
  // filled in.
  holders->groupsProvider.set(std::vector<Group>{group("Auto", GroupType::URLTest, false, "JP", "https://t",
                                                       {Proxy{"JP", "Vmess", {}}})});
  holders->sortNumProvider.add();
  auto s = sel->proxyGroupSelectorStateProvider("Auto").value();
  EXPECT_EQ(s.testUrl, std::nullopt);
  EXPECT_EQ(s.groupType, GroupType::Selector);
  EXPECT_TRUE(s.proxies.empty());
  EXPECT_EQ(s.sortNum, 1);
  EXPECT_EQ(s.columns, 4);
  // In global mode GLOBAL is a current group, so its own URL and proxy list come through.
  setMode(Mode::global);
  holders->groupsProvider.set(std::vector<Group>{group("GLOBAL", GroupType::Selector, false, {}, "https://g",
                                                       {Proxy{"JP", "Vmess", {}}})});
  auto g = sel->proxyGroupSelectorStateProvider("GLOBAL").value();
  EXPECT_EQ(g.testUrl, "https://g");
  EXPECT_EQ(g.proxies.size(), 1u);
}

TEST_F(SelectorsTest, IsCurrentPageWithHandler) {
  auto handler = std::make_shared<const std::function<bool(PageLabel, ViewMode)>>(
      [](PageLabel p, ViewMode m) { return p == PageLabel::tools && m == ViewMode::mobile; });
  auto& logs = sel->isCurrentPageProvider({PageLabel::logs, handler});
  EXPECT_FALSE(logs.value());
  holders->viewWidthProvider.set(500.0);
  holders->currentPageLabelProvider.set(PageLabel::tools);
  // The current page is Tools, not Logs; the handler alone makes this true. Without a handler, as
  // below, only the label counts.
  EXPECT_TRUE(logs.value());
  EXPECT_FALSE(sel->isCurrentPageProvider({PageLabel::logs, nullptr}).value());
}

TEST_F(SelectorsTest, RecordsNotifyOnlyOnValueChange) {
  int proxyState = 0;
  QObject::connect(&sel->proxyStateProvider, &HolderBase::changed, [&] { ++proxyState; });
  setMode(Mode::global);  // the patch changed, the port did not
  EXPECT_EQ(proxyState, 0);
  // A run time of 0 is still a value, so it counts as started; only null means stopped.
  holders->runTimeProvider.set(std::optional<std::int64_t>(0));
  EXPECT_EQ(proxyState, 1);
  EXPECT_TRUE(sel->proxyStateProvider.value().isStart);
  EXPECT_EQ(sel->proxyStateProvider.value().bassDomain.size(), 17u);
}

TEST_F(SelectorsTest, CoreStateStartButtonAndTray) {
  EXPECT_EQ(sel->coreStateProvider.value().currentProfileName, "");
  setProfile({}, "Home");
  EXPECT_EQ(sel->coreStateProvider.value().currentProfileName, "Home");
  EXPECT_TRUE(sel->coreStateProvider.value().bypassDomain.empty());
  // Without a label the name falls back to the id.
  setProfile({});
  EXPECT_EQ(sel->coreStateProvider.value().currentProfileName, "1");
  EXPECT_TRUE(sel->startButtonSelectorStateProvider.value().hasProfile);
  // The test leaves the current id alone, so hasProfile must follow the stored profiles.
  holders->profilesProvider.deleteProfileById("1");
  EXPECT_FALSE(sel->startButtonSelectorStateProvider.value().hasProfile);
  EXPECT_TRUE(sel->trayStateProvider.value().isSubscriptionValid);
  valid = false;
  Q_EMIT subscription.changed();
  EXPECT_FALSE(sel->trayStateProvider.value().isSubscriptionValid);
  holders->overrideDnsProvider.set(true);
  EXPECT_TRUE(sel->tarvoConfigStateProvider.value().overrideDns);
}

}  // namespace
}  // namespace lunvo::app
