/*
 * Declares the records, the free functions that compute parts of them, and the class that keeps
 * one derived holder for each record. The records compare all their fields through defaulted
 * equality, so adding a field also makes its changes count as changes of the record. Selectors
 * takes the value holders by reference and outside services through SelectorInputs. Single holders
 * are built with the object, while families supply a holder for a given key, such as a proxy name
 * or a page.
 */
#pragma once
// Derived holders: the small records screens, tray and managers watch, computed from the
// value holders and notifying only when the record changes by value.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "state/holders.h"

namespace lunvo::app {

// Used for the groups left after the filter by mode, in their original order.
struct GroupsState {
  std::vector<Group> value;
  friend bool operator==(const GroupsState&, const GroupsState&) = default;
};
struct GroupNamesState {
  std::vector<std::string> groupNames;
  friend bool operator==(const GroupNamesState&, const GroupNamesState&) = default;
};
// currentGroupName is none if there is no current profile or the profile has no such name.
struct ProxiesSelectorState {
  std::vector<std::string> groupNames;
  std::optional<std::string> currentGroupName;
  friend bool operator==(const ProxiesSelectorState&, const ProxiesSelectorState&) = default;
};
struct NavigationItemsState {
  std::vector<NavigationItem> value;
  friend bool operator==(const NavigationItemsState&, const NavigationItemsState&) = default;
};
struct HomeState {
  PageLabel pageLabel = PageLabel::dashboard;
  std::vector<NavigationItem> navigationItems;
  ViewMode viewMode = ViewMode::desktop;
  std::optional<std::string> locale;
  friend bool operator==(const HomeState&, const HomeState&) = default;
};
struct MoreToolsSelectorState {
  std::vector<NavigationItem> navigationItems;
  friend bool operator==(const MoreToolsSelectorState&, const MoreToolsSelectorState&) = default;
};
// hasProfile only says that the profile list is not empty; a current profile need not be chosen.
struct StartButtonSelectorState {
  bool isInit = false;
  bool hasProfile = false;
  friend bool operator==(const StartButtonSelectorState&, const StartButtonSelectorState&) = default;
};
// Filled by position, so the order of the fields is part of the contract with the code that builds
// it.
struct TrayState {
  Mode mode = Mode::rule;
  // Taken from the mixed port of the patch config, as is the port in ProxyState.
  std::int64_t port = 0;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  std::optional<std::string> locale;
  std::optional<Brightness> brightness;
  std::vector<Group> groups;
  StringMap selectedMap;
  bool isSubscriptionValid = false;
  friend bool operator==(const TrayState&, const TrayState&) = default;
};
struct ProxyState {
  bool isStart = false;
  bool systemProxy = false;
  // Filled from bypassDomain of the network settings.
  std::vector<std::string> bassDomain;
  std::int64_t port = 0;
  friend bool operator==(const ProxyState&, const ProxyState&) = default;
};
struct TarvoConfigState {
  bool overrideDns = false;
  TarvoConfig tarvoConfig;
  friend bool operator==(const TarvoConfigState&, const TarvoConfigState&) = default;
};
// Serves both as the input and as the result of resolveProxyCard, which replaces both fields at
// each group it passes.
struct ProxyCardState {
  std::string proxyName;
  std::optional<std::string> testUrl;
  friend bool operator==(const ProxyCardState&, const ProxyCardState&) = default;
};
struct ProxyGroupSelectorState {
  std::optional<std::string> testUrl;
  ProxiesSortType proxiesSortType = ProxiesSortType::none;
  ProxyCardType proxyCardType = ProxyCardType::expand;
  // Copied from a counter. As it takes part in the comparison, raising the counter notifies
  // watchers even if nothing else in the record differs.
  std::int64_t sortNum = 0;
  GroupType groupType = GroupType::Selector;
  std::vector<Proxy> proxies;
  int columns = 2;
  friend bool operator==(const ProxyGroupSelectorState&, const ProxyGroupSelectorState&) = default;
};

// Pure rules behind the holders.
std::vector<Group> currentGroups(Mode mode, const std::vector<Group>& groups);
int proxiesColumns(double width, ProxiesLayout layout);
// Returns its input unchanged if the name is empty or not the name of a group.
ProxyCardState resolveProxyCard(ProxyCardState state, const std::vector<Group>& groups, const StringMap& selectedMap);
// None stays none; a stored zero or negative value is not halved.
std::optional<std::int64_t> shownDelay(std::optional<std::int64_t> stored);

// What the neighbouring parts of the application provide: the navigation entries for the
// logs switch (the navigation service) and the account's subscription validity.
struct SelectorInputs {
  // The defaults give no entries and no valid subscription, so Selectors can be built without
  // these services.
  std::function<std::vector<NavigationItem>(bool openLogs)> navigationItems = [](bool) {
    return std::vector<NavigationItem>{};
  };
  // Not owned, and may be null; if set, it must outlive the Selectors that list it as a source.
  HolderBase* subscriptionStatus = nullptr;  // notifies when the validity changes
  std::function<bool()> isSubscriptionValid = [] { return false; };
};

using PageHandler = std::shared_ptr<const std::function<bool(PageLabel, ViewMode)>>;

class Selectors {
  // First: the holders below compute from these while they are built.
  StateHolders& m_h;
  // Kept as a member because the functions of the derived holders call into it whenever they
  // compute.
  SelectorInputs m_inputs;

public:
  Selectors(StateHolders& holders, SelectorInputs inputs = {});

  // The order of declaration is the order of construction: a holder that reads another one must
  // stay below it.
  DerivedHolder<std::optional<Profile>> currentProfileProvider;
  DerivedHolder<StringMap> selectedMapProvider;
  // The groups filtered by mode. Holders that need every group read the groups holder instead.
  DerivedHolder<GroupsState> currentGroupsStateProvider;
  DerivedHolder<GroupNamesState> groupNamesStateProvider;
  DerivedHolder<ProxiesSelectorState> proxiesSelectorStateProvider;
  DerivedHolder<NavigationItemsState> navigationsStateProvider;
  DerivedHolder<NavigationItemsState> currentNavigationsStateProvider;
  DerivedHolder<HomeState> homeStateProvider;
  DerivedHolder<MoreToolsSelectorState> moreToolsSelectorStateProvider;
  DerivedHolder<StartButtonSelectorState> startButtonSelectorStateProvider;
  DerivedHolder<TrayState> trayStateProvider;
  DerivedHolder<ProxyState> proxyStateProvider;
  DerivedHolder<CoreState> coreStateProvider;
  DerivedHolder<TarvoConfigState> tarvoConfigStateProvider;
  DerivedHolder<int> getProxiesColumnsProvider;

  // Families; a handler compares by the function object it points to.
  Family<std::tuple<PageLabel, PageHandler>, bool> isCurrentPageProvider;
  // The key is the wanted URL; none and an empty text give the URL from the app settings.
  Family<std::optional<std::string>, std::string> getRealTestUrlProvider;
  Family<std::string, ProxyCardState> getProxyCardStateProvider;
  // The key is a proxy or group name and a fallback test URL, which is used only if the resolved
  // card has none.
  Family<std::tuple<std::string, std::optional<std::string>>, std::optional<std::int64_t>> getDelayProvider;
  // Gives the choice stored in the profile, while the next family gives what the group makes of
  // that choice, or none for an unknown group.
  Family<std::string, std::optional<std::string>> getProxyNameProvider;
  Family<std::string, std::optional<std::string>> getSelectedProxyNameProvider;
  Family<std::string, ProxyGroupSelectorState> proxyGroupSelectorStateProvider;
};

}  // namespace lunvo::app
