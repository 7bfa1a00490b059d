#pragma once
// The application's value holders. Persisted settings mirror into the global state's Config,
// run-time values into its AppState; holders never write the preference store themselves.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/app_state.h"
#include "models/config.h"
#include "state/global_state.h"
#include "state/holder.h"

namespace lunvo::app {

template <class T>
class UpdatableHolder : public ValueHolder<T> {
public:
  using ValueHolder<T>::ValueHolder;
  // The state becomes fn's result; an exception from fn reaches the caller, nothing changes.
  void updateState(const std::function<T(const T&)>& fn) { this->set(fn(this->value())); }
};

class PatchTarvoConfig final : public ValueHolder<TarvoConfig> {
public:
  using ValueHolder::ValueHolder;
  // A function that yields none leaves the patch unchanged.
  void updateState(const std::function<std::optional<TarvoConfig>(const TarvoConfig&)>& fn);
};

class Profiles final : public ValueHolder<std::vector<Profile>> {
public:
  using ValueHolder::ValueHolder;
  // Inserts or replaces by id, making the label unique among the other profiles.
  void setProfile(Profile profile);
  void deleteProfileById(const std::string& id);
};

template <class T>
class RingHolder final : public ValueHolder<FixedList<T>> {
public:
  using ValueHolder<FixedList<T>>::ValueHolder;
  // A new ring object over the same storage: notifies without copying the entries.
  void add(T item) {
    FixedList<T> next = this->value().copyWith();
    next.add(std::move(item));
    this->set(std::move(next));
  }
  void clear() {
    FixedList<T> next = this->value().copyWith();
    next.clear();
    this->set(std::move(next));
  }
};

class Providers final : public ValueHolder<std::vector<ExternalProvider>> {
public:
  using ValueHolder::ValueHolder;
  void setProvider(const std::optional<ExternalProvider>& provider);
};

class DelayDataSource final : public ValueHolder<DelayMap> {
public:
  using ValueHolder::ValueHolder;
  void setDelay(const Delay& delay);
};

class Counter final : public ValueHolder<std::int64_t> {
public:
  using ValueHolder::ValueHolder;
  // Returns the value before the increase.
  std::int64_t add() {
    std::int64_t before = value();
    set(before + 1);
    return before;
  }
};

class RunTime final : public ValueHolder<std::optional<std::int64_t>> {
public:
  using ValueHolder::ValueHolder;
  bool isStart() const { return value().has_value(); }
};

class ViewWidth final : public ValueHolder<double> {
public:
  using ValueHolder::ValueHolder;
  ViewMode viewMode() const { return viewModeFor(value()); }
  bool isMobileView() const { return viewMode() == ViewMode::mobile; }
};

class StateHolders {
public:
  explicit StateHolders(GlobalState& global);
  GlobalState& global() { return m_global; }

  // Persisted (Config).
  UpdatableHolder<AppSettingProps> appSettingProvider;
  PatchTarvoConfig patchTarvoConfigProvider;
  Profiles profilesProvider;
  ValueHolder<std::optional<std::string>> currentProfileIdProvider;
  UpdatableHolder<NetworkProps> networkSettingProvider;
  UpdatableHolder<VpnProps> vpnSettingProvider;
  UpdatableHolder<ThemeProps> themeSettingProvider;
  ValueHolder<bool> overrideDnsProvider;
  ValueHolder<std::vector<HotKeyAction>> hotKeyActionsProvider;
  ValueHolder<ProxiesStyle> proxiesStyleSettingProvider;

  // Run-time (AppState).
  RingHolder<Log> logsProvider;
  RingHolder<Connection> requestsProvider;
  RingHolder<Traffic> trafficsProvider;
  ValueHolder<Traffic> totalTrafficProvider;
  ValueHolder<std::vector<Group>> groupsProvider;
  Providers providersProvider;
  DelayDataSource delayDataSourceProvider;
  RunTime runTimeProvider;
  ViewWidth viewWidthProvider;
  ValueHolder<PageLabel> currentPageLabelProvider;
  ValueHolder<ColorSchemes> appSchemesProvider;
  ValueHolder<std::optional<Brightness>> appBrightnessProvider;
  ValueHolder<std::optional<std::string>> localIpProvider;
  ValueHolder<bool> initProvider;
  Counter sortNumProvider;
  Counter checkIpNumProvider;
  ValueHolder<std::int64_t> versionProvider;

private:
  GlobalState& m_global;
};

}  // namespace lunvo::app
