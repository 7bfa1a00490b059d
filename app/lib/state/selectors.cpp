/*
 * Computes the records that the user interface and the managers watch. Each derived holder gets a
 * function that computes its value and a list of source holders whose changes make it compute
 * again; a source can itself be derived, so a change of profile travels through the selected map
 * to the cards and delays. Free functions hold the rules for groups, columns, proxy chains and
 * delays, so they can be used without holders. The families at the end make one holder per key. A
 * function that reads a holder missing from its list gets the current value but is not run again
 * when that holder changes.
 */
#include "state/selectors.h"

#include <algorithm>
#include <cmath>

namespace lunvo::app {

// Filters the groups by mode and keeps their order. Direct mode yields an empty list, and global
// mode yields only the group named GLOBAL, whether or not it is hidden.
std::vector<Group> currentGroups(Mode mode, const std::vector<Group>& groups) {
  std::vector<Group> out;
  for (const auto& g : groups) {
    switch (mode) {
      case Mode::direct: break;
      case Mode::global:
        if (g.name == "GLOBAL") { out.push_back(g); }
        break;
      case Mode::rule:
        // All three conditions must hold: a visible group named GLOBAL is still left out, and so
        // is one whose type isComputedSelected accepts.
        if (g.hidden == false && g.name != "GLOBAL" && !isComputedSelected(g.type)) { out.push_back(g); }
        break;
    }
  }
  return out;
}

int proxiesColumns(double w, ProxiesLayout layout) {
  if (w > 1600) { return 2; }
  // One column is counted for each started 300 units: a width of 1000 gives 3.33, rounded up to 4,
  // which becomes 5 when tight and 3 when loose.
  int c = static_cast<int>(std::ceil(w / 300));
  // A width of 200 gives 1 and is raised to 2. Since c is now between 2 and 5, tight yields 3 to 6
  // and loose 1 to 4.
  c = std::clamp(c, 2, 5);
  switch (layout) {
    case ProxiesLayout::tight: return std::min(c + 1, 6);
    case ProxiesLayout::standard: return c;
    case ProxiesLayout::loose: return std::max(c - 1, 1);
  }
  // Reached only if layout holds a value outside the enumerators listed above.
  return c;
}

// Follows the selection from group to group until the name is empty or no longer a group. The test
// URL in the result is that of the last group passed through, or the caller's own if the name was
// no group to begin with.
ProxyCardState resolveProxyCard(ProxyCardState state, const std::vector<Group>& groups, const StringMap& selectedMap) {
  // The core refuses group cycles; the bound keeps a malformed table from looping here.
  for (std::size_t step = 0; step <= groups.size(); ++step) {
    if (state.proxyName.empty()) { return state; }
    const Group* g = getGroup(groups, state.proxyName);
    if (!g) { return state; }
    const std::string* chosen = selectedMap.get(g->name);
    // The name and the test URL are replaced together, so a group without a test URL clears the
    // one taken from the group before it.
    state = ProxyCardState{g->getCurrentSelectedName(chosen ? *chosen : ""), g->testUrl};
  }
  return state;
}

// Halves positive delays with integer division: 201 becomes 100 and 1 becomes 0. None, zero and
// negative values pass unchanged, so callers can still tell them from a measured delay.
std::optional<std::int64_t> shownDelay(std::optional<std::int64_t> stored) {
  if (stored && *stored > 0) { return *stored / 2; }
  return stored;
}

namespace {
NavigationItemMode navigationModeFor(double w) {
  // Only two modes come out of this: 600 is mobile, 600.5 is desktop. The test for NaN is needed
  // because comparing NaN with 600 is false and would give mobile.
  return std::isnan(w) || w > 600 ? NavigationItemMode::desktop : NavigationItemMode::mobile;
}
bool hasMode(const NavigationItem& item, NavigationItemMode m) {
  return std::find(item.modes.begin(), item.modes.end(), m) != item.modes.end();
}
}  // namespace

// Members are initialised in the order the class declares them, so a derived holder must be
// declared after those in its source list. The functions capture this or h, so the Selectors
// object has to stay where it was built and the StateHolders must outlive it.
Selectors::Selectors(StateHolders& h, SelectorInputs inputs)
    : m_h(h),
      m_inputs(std::move(inputs)),
      currentProfileProvider(
          [&h]() -> std::optional<Profile> {
            const auto& id = h.currentProfileIdProvider.value();
            if (!id) { return std::nullopt; }
            const Profile* p = getProfile(h.profilesProvider.value(), *id);
            // An id whose profile has been deleted gives none, just like an unset id. The profile
            // is copied, so the result does not point into the list.
            return p ? std::optional<Profile>(*p) : std::nullopt;
          },
          {&h.currentProfileIdProvider, &h.profilesProvider}),
      selectedMapProvider(
          [this]() {
            const auto& p = currentProfileProvider.value();
            // Without a current profile the map is empty, so the holders that depend on it need no
            // case of their own.
            return p ? p->selectedMap : StringMap{};
          },
          {&currentProfileProvider}),
      currentGroupsStateProvider(
          [&h]() { return GroupsState{currentGroups(h.patchTarvoConfigProvider.value().mode, h.groupsProvider.value())}; },
          {&h.patchTarvoConfigProvider, &h.groupsProvider}),
      groupNamesStateProvider(
          [this]() {
            GroupNamesState s;
            for (const auto& g : currentGroupsStateProvider.value().value) { s.groupNames.push_back(g.name); }
            return s;
          },
          {&currentGroupsStateProvider}),
      proxiesSelectorStateProvider(
          [this]() {
            const auto& p = currentProfileProvider.value();
            // The names follow the mode's filter, but the current group name comes straight from
            // the profile and need not be among them.
            return ProxiesSelectorState{groupNamesStateProvider.value().groupNames,
                                        p ? p->currentGroupName : std::nullopt};
          },
          {&groupNamesStateProvider, &currentProfileProvider}),
      navigationsStateProvider(
          [this]() { return NavigationItemsState{m_inputs.navigationItems(m_h.appSettingProvider.value().openLogs)}; },
          {&h.appSettingProvider}),
      currentNavigationsStateProvider(
          [this]() {
            NavigationItemMode mode = navigationModeFor(m_h.viewWidthProvider.value());
            NavigationItemsState s;
            for (const auto& item : navigationsStateProvider.value().value) {
              // Items keep the order of the navigation list; an item with several modes can appear
              // in both the mobile and the desktop selection.
              if (hasMode(item, mode)) { s.value.push_back(item); }
            }
            return s;
          },
          {&navigationsStateProvider, &h.viewWidthProvider}),
      // Width alone does not recompute this one: it reads the width holder when computed.
      homeStateProvider(
          [this]() {
            return HomeState{m_h.currentPageLabelProvider.value(), currentNavigationsStateProvider.value().value,
                             m_h.viewWidthProvider.viewMode(), m_h.appSettingProvider.value().locale};
          },
          {&h.currentPageLabelProvider, &currentNavigationsStateProvider, &h.appSettingProvider}),
      moreToolsSelectorStateProvider(
          [this]() {
            bool mobile = m_h.viewWidthProvider.viewMode() == ViewMode::mobile;
            MoreToolsSelectorState s;
            for (const auto& item : navigationsStateProvider.value().value) {
              // An item tagged both more and desktop is listed here only in the mobile view; one
              // tagged more without desktop is listed at every width.
              if (hasMode(item, NavigationItemMode::more) && (!hasMode(item, NavigationItemMode::desktop) || mobile)) {
                s.navigationItems.push_back(item);
              }
            }
            return s;
          },
          // The window's width decides whether Logs is one of them: a change of width alone
          // recomputes the list, or it keeps what the width at start-up gave.
          {&navigationsStateProvider, &h.viewWidthProvider}),
      startButtonSelectorStateProvider(
          [&h]() { return StartButtonSelectorState{h.initProvider.value(), !h.profilesProvider.value().empty()}; },
          {&h.initProvider, &h.profilesProvider}),
      trayStateProvider(
          [this]() {
            const auto& patch = m_h.patchTarvoConfigProvider.value();
            const auto& app = m_h.appSettingProvider.value();
            // The values are positional and must follow the field order of TrayState; swapping two
            // of the bool values would still compile.
            return TrayState{patch.mode,
                             patch.mixedPort,
                             app.autoLaunch,
                             m_h.networkSettingProvider.value().systemProxy,
                             patch.tun.enable,
                             m_h.runTimeProvider.isStart(),
                             app.locale,
                             m_h.appBrightnessProvider.value(),
                             m_h.groupsProvider.value(),
                             selectedMapProvider.value(),
                             m_inputs.isSubscriptionValid()};
          },
          [&]() {
            // The list is built by a lambda called on the spot because one source is optional. It
            // may read m_inputs since that member is already initialised.
            std::vector<HolderBase*> in{&h.patchTarvoConfigProvider, &h.appSettingProvider, &h.networkSettingProvider,
                                        &h.runTimeProvider, &h.appBrightnessProvider, &h.groupsProvider,
                                        &selectedMapProvider};
            // Without a status holder the validity is read again only when one of the other
            // sources changes.
            if (m_inputs.subscriptionStatus) { in.push_back(m_inputs.subscriptionStatus); }
            return in;
          }()),
      proxyStateProvider(
          [&h]() {
            return ProxyState{h.runTimeProvider.isStart(), h.networkSettingProvider.value().systemProxy,
                              h.networkSettingProvider.value().bypassDomain, h.patchTarvoConfigProvider.value().mixedPort};
          },
          {&h.runTimeProvider, &h.networkSettingProvider, &h.patchTarvoConfigProvider}),
      coreStateProvider(
          [this]() {
            const auto& p = currentProfileProvider.value();
            // The profile is named by its label, else by its id; without a current profile the
            // name is an empty string.
            return CoreState{m_h.vpnSettingProvider.value(), m_h.appSettingProvider.value().onlyStatisticsProxy,
                             p ? p->label.value_or(p->id) : std::string(), {}};
          },
          {&h.vpnSettingProvider, &h.appSettingProvider, &currentProfileProvider}),
      tarvoConfigStateProvider(
          [&h]() { return TarvoConfigState{h.overrideDnsProvider.value(), h.patchTarvoConfigProvider.value()}; },
          {&h.overrideDnsProvider, &h.patchTarvoConfigProvider}),
      getProxiesColumnsProvider(
          [&h]() { return proxiesColumns(h.viewWidthProvider.value(), h.proxiesStyleSettingProvider.value().layout); },
          {&h.viewWidthProvider, &h.proxiesStyleSettingProvider}),
      isCurrentPageProvider([this](const std::tuple<PageLabel, PageHandler>& key) {
        // The key is taken apart into copies, which the inner function captures by value because
        // it runs long after this call.
        auto [page, handler] = key;
        return std::make_unique<DerivedHolder<bool>>(
            [this, page, handler]() {
              PageLabel current = m_h.currentPageLabelProvider.value();
              // The page itself always matches; a handler is asked only about other pages, and a
              // null handler means no.
              if (current == page) { return true; }
              return handler ? (*handler)(current, m_h.viewWidthProvider.viewMode()) : false;
            },
            std::vector<HolderBase*>{&m_h.currentPageLabelProvider});
      }),
      getRealTestUrlProvider([this](const std::optional<std::string>& url) {
        return std::make_unique<DerivedHolder<std::string>>(
            [this, url]() { return url && !url->empty() ? *url : m_h.appSettingProvider.value().testUrl; },
            std::vector<HolderBase*>{&m_h.appSettingProvider});
      }),
      getProxyCardStateProvider([this](const std::string& name) {
        return std::make_unique<DerivedHolder<ProxyCardState>>(
            [this, name]() {
              // The walk starts without a test URL, so a name that is no group comes back
              // unchanged and with none.
              return resolveProxyCard(ProxyCardState{name, std::nullopt}, m_h.groupsProvider.value(),
                                      selectedMapProvider.value());
            },
            std::vector<HolderBase*>{&m_h.groupsProvider, &selectedMapProvider});
      }),
      getDelayProvider([this](const std::tuple<std::string, std::optional<std::string>>& key) {
        auto [name, testUrl] = key;
        // Both holders come from families and are captured by reference, so their families must
        // keep them alive as long as this one.
        auto& real = getRealTestUrlProvider(testUrl);
        auto& card = getProxyCardStateProvider(name);
        return std::make_unique<DerivedHolder<std::optional<std::int64_t>>>(
            [this, &real, &card]() -> std::optional<std::int64_t> {
              const ProxyCardState& state = card.value();
              // The URL of the last group on the chain wins, then the one in the key, then the app
              // setting behind real. The delay is looked up under the name the chain ends in, not
              // the name in the key.
              std::string url = state.testUrl && !state.testUrl->empty() ? *state.testUrl : real.value();
              const DelayMap& delays = m_h.delayDataSourceProvider.value();
              auto outer = delays.find(url);
              if (outer == delays.end()) { return std::nullopt; }
              auto inner = outer->second->find(state.proxyName);
              if (inner == outer->second->end()) { return std::nullopt; }
              // A stored 300 is shown as 150. A stored none gives the same result as a missing
              // entry.
              return shownDelay(inner->second);
            },
            std::vector<HolderBase*>{&real, &card, &m_h.delayDataSourceProvider});
      }),
      getProxyNameProvider([this](const std::string& group) {
        return std::make_unique<DerivedHolder<std::optional<std::string>>>(
            [this, group]() -> std::optional<std::string> {
              const std::string* v = selectedMapProvider.value().get(group);
              return v ? std::optional<std::string>(*v) : std::nullopt;
            },
            std::vector<HolderBase*>{&selectedMapProvider});
      }),
      getSelectedProxyNameProvider([this](const std::string& group) {
        // Built on the holder for the stored choice, which may name a proxy the group does not
        // use; the group has the last word.
        auto& proposed = getProxyNameProvider(group);
        return std::make_unique<DerivedHolder<std::optional<std::string>>>(
            [this, group, &proposed]() -> std::optional<std::string> {
              // The search covers all groups, so a group that the current mode filters out still
              // has a selected name.
              const Group* g = getGroup(m_h.groupsProvider.value(), group);
              if (!g) { return std::nullopt; }
              return g->getCurrentSelectedName(proposed.value().value_or(""));
            },
            std::vector<HolderBase*>{&proposed, &m_h.groupsProvider});
      }),
      proxyGroupSelectorStateProvider([this](const std::string& group) {
        return std::make_unique<DerivedHolder<ProxyGroupSelectorState>>(
            [this, group]() {
              const auto& style = m_h.proxiesStyleSettingProvider.value();
              // Only the groups of the current mode are searched. In rule mode the group GLOBAL is
              // therefore not found, and the record falls back to type Selector with no proxies.
              const Group* g = getGroup(currentGroupsStateProvider.value().value, group);
              return ProxyGroupSelectorState{g ? g->testUrl : std::nullopt,
                                             style.sortType,
                                             style.cardType,
                                             m_h.sortNumProvider.value(),
                                             g ? g->type : GroupType::Selector,
                                             g ? g->all : std::vector<Proxy>{},
                                             getProxiesColumnsProvider.value()};
            },
            std::vector<HolderBase*>{&m_h.proxiesStyleSettingProvider, &currentGroupsStateProvider,
                                     &m_h.sortNumProvider, &getProxiesColumnsProvider});
      }) {}

}  // namespace lunvo::app
