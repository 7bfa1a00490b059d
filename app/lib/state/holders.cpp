/*
 * Connects each value holder to one field of the global state and implements the updates that need
 * more than a plain set. A build function reads the field from the current record; its mirror
 * function copies the whole record, replaces that field and publishes the copy. The updates
 * prepare a new value and hand it to set, so an early return leaves the holder and the global
 * state as they were. The lambdas keep a reference to the GlobalState, which must therefore
 * outlive the holders.
 */
#include "state/holders.h"

#include <algorithm>

#include "common/other.h"

namespace lunvo::app {
namespace {

template <class T>
using Ptr = std::shared_ptr<const T>;

template <class T>
std::function<Ptr<T>()> buildConfig(GlobalState& g, T Config::*field) {
  // The record is read when the returned function runs, so a holder built later starts from the
  // latest published value.
  return [&g, field]() { return std::make_shared<const T>((*g.config()).*field); };
}
template <class T>
std::function<void(const Ptr<T>&)> mirrorConfig(GlobalState& g, T Config::*field) {
  return [&g, field](const Ptr<T>& v) {
    // Copying the record that is current now keeps what other holders have mirrored into their own
    // fields; a copy taken earlier would undo it.
    auto next = std::make_shared<Config>(*g.config());
    (*next).*field = *v;
    g.setConfig(std::move(next));
  };
}
template <class T>
std::function<Ptr<T>()> buildState(GlobalState& g, T AppState::*field) {
  return [&g, field]() { return std::make_shared<const T>((*g.appState()).*field); };
}
template <class T>
std::function<void(const Ptr<T>&)> mirrorState(GlobalState& g, T AppState::*field) {
  return [&g, field](const Ptr<T>& v) {
    // The copy is shallow where fields hold pointers: the inner delay maps stay shared between the
    // old and the new AppState.
    auto next = std::make_shared<AppState>(*g.appState());
    (*next).*field = *v;
    g.setAppState(std::move(next));
  };
}

// Expands to two constructor arguments and needs a GlobalState named g in scope.
#define LUNVO_CONFIG_HOLDER(field) buildConfig(g, &Config::field), mirrorConfig(g, &Config::field)
#define LUNVO_STATE_HOLDER(field) buildState(g, &AppState::field), mirrorState(g, &AppState::field)

}  // namespace

void PatchTarvoConfig::updateState(const std::function<std::optional<TarvoConfig>(const TarvoConfig&)>& fn) {
  auto next = fn(value());
  if (next) { set(std::move(*next)); }
}

void Profiles::setProfile(Profile profile) {
  std::vector<Profile> list = value();
  auto pos = std::find_if(list.begin(), list.end(), [&](const Profile& p) { return p.id == profile.id; });
  // The profile's own entry is skipped, so saving it again under its label is no collision. A
  // stored profile without a label matches nothing, even if its id equals the text.
  auto taken = [&](const std::string& label) {
    return std::any_of(value().begin(), value().end(),
                       [&](const Profile& p) { return p.id != profile.id && p.label == label; });
  };
  // Without a label the id is checked instead, but a label is written only after a collision, so a
  // free id leaves it unset.
  std::string candidate = profile.label.value_or(profile.id);
  if (taken(candidate)) {
    // Each round renames the previous candidate: with Work and Work(1) taken, a new Work passes
    // through Work(1) and ends as Work(2).
    do { candidate = other::getOverwriteLabel(candidate); } while (taken(candidate));
    profile.label = candidate;
  }
  // Nothing has been added to the list since the search, so pos is still valid here.
  if (pos != list.end()) {
    *pos = std::move(profile);
  } else {
    list.push_back(std::move(profile));
  }
  set(std::move(list));
}

void Profiles::deleteProfileById(const std::string& id) {
  std::vector<Profile> list;
  for (const auto& p : value()) {
    // An unknown id still leads to set with an equal but new list, which notifies.
    if (p.id != id) { list.push_back(p); }
  }
  set(std::move(list));
}

void Providers::setProvider(const std::optional<ExternalProvider>& provider) {
  if (!provider) { return; }
  auto list = value();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.name == provider->name; });
  // A provider with an unknown name is dropped, not appended, and no one is notified.
  if (it == list.end()) { return; }
  *it = *provider;
  set(std::move(list));
}

void DelayDataSource::setDelay(const Delay& delay) {
  const DelayMap& current = value();
  std::optional<std::int64_t> stored;
  if (auto it = current.find(delay.url); it != current.end()) {
    if (auto in = it->second->find(delay.name); in != it->second->end()) { stored = in->second; }
  }
  // A stored none and a missing entry both leave stored empty; this flag tells them apart, so a
  // first none for a name is still recorded.
  bool known = current.contains(delay.url) && current.at(delay.url)->contains(delay.name);
  if (known && stored == delay.value) { return; }
  DelayMap next = current;  // a new outer map; inner maps are shared
  auto& inner = next[delay.url];
  if (!inner) { inner = std::make_shared<DelayInner>(); }
  // The inner map of a known URL is updated in place: only the outer map is new.
  (*inner)[delay.name] = delay.value;
  set(std::move(next));
}

// The macros use the parameter g because m_global is declared last and is initialised after the
// holders.
StateHolders::StateHolders(GlobalState& g)
    : appSettingProvider(LUNVO_CONFIG_HOLDER(appSetting)),
      patchTarvoConfigProvider(LUNVO_CONFIG_HOLDER(patchTarvoConfig)),
      profilesProvider(LUNVO_CONFIG_HOLDER(profiles)),
      currentProfileIdProvider(LUNVO_CONFIG_HOLDER(currentProfileId)),
      networkSettingProvider(LUNVO_CONFIG_HOLDER(networkProps)),
      vpnSettingProvider(LUNVO_CONFIG_HOLDER(vpnProps)),
      themeSettingProvider(LUNVO_CONFIG_HOLDER(themeProps)),
      overrideDnsProvider(LUNVO_CONFIG_HOLDER(overrideDns)),
      hotKeyActionsProvider(LUNVO_CONFIG_HOLDER(hotKeyActions)),
      proxiesStyleSettingProvider(LUNVO_CONFIG_HOLDER(proxiesStyle)),
      logsProvider(LUNVO_STATE_HOLDER(logs)),
      requestsProvider(LUNVO_STATE_HOLDER(requests)),
      trafficsProvider(LUNVO_STATE_HOLDER(traffics)),
      totalTrafficProvider(LUNVO_STATE_HOLDER(totalTraffic)),
      groupsProvider(LUNVO_STATE_HOLDER(groups)),
      providersProvider(LUNVO_STATE_HOLDER(providers)),
      delayDataSourceProvider(LUNVO_STATE_HOLDER(delayMap)),
      runTimeProvider(LUNVO_STATE_HOLDER(runTime)),
      viewWidthProvider(LUNVO_STATE_HOLDER(viewWidth)),
      currentPageLabelProvider(LUNVO_STATE_HOLDER(pageLabel)),
      appSchemesProvider(LUNVO_STATE_HOLDER(colorSchemes)),
      appBrightnessProvider(LUNVO_STATE_HOLDER(brightness)),
      localIpProvider(LUNVO_STATE_HOLDER(localIp)),
      initProvider(LUNVO_STATE_HOLDER(isInit)),
      sortNumProvider(LUNVO_STATE_HOLDER(sortNum)),
      checkIpNumProvider(LUNVO_STATE_HOLDER(checkIpNum)),
      versionProvider(LUNVO_STATE_HOLDER(version)),
      m_global(g) {}

}  // namespace lunvo::app
