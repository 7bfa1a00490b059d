#pragma once
// The one object through which every user-level operation runs: start and stop, the switches,
// profiles, configuration pushes, groups and proxies, and the shell's small operations. It
// draws nothing: screens call an operation or read a holder. It changes application state only
// through the state holders and talks to the core only through the core facade. Everything
// runs on the event loop; an asynchronous operation reports its end (and its error, as text)
// through its callback, and debounced ones run on the injected clock.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "common/timing.h"
#include "controller/controller_services.h"
#include "manager/controller_ops.h"
#include "models/protocol.h"
#include "state/selectors.h"

namespace lunvo::app {

class AppPath;
class GlobalState;
class Preferences;
class ProfileFiles;
class TarvoCore;

using Done = std::function<void(Result<void>)>;

// Reports the end of an operation to a caller that may not be listening.
inline void reportDone(const Done& done, Result<void> r = {}) {
  if (done) { done(std::move(r)); }
}

struct ControllerDeps {
  StateHolders& holders;
  Selectors& selectors;
  TarvoCore& core;
  ProfileFiles& profiles;
  Preferences& preferences;
  const AppPath& paths;
  Timers& timers;
  Debouncer& debouncer;
};

class AppController final : public QObject, public ControllerOps {
  Q_OBJECT
public:
  AppController(ControllerDeps deps, ControllerServices services, QObject* parent = nullptr);
  ~AppController() override;

  ControllerServices& services() { return m_services; }

  // Lifecycle and run state.
  void init(Done done = {});
  void initCore(Done done = {});
  void updateStatus(bool isStart, Done done = {});
  void updateStart();
  void updateRunTime();
  void updateTraffic(Done done = {});
  void restartCore(Done done = {});
  void handleExit(Done done = {});
  void handleBackOrExit(Done done = {});
  void savePreferences(Done done = {});
  void savePreferencesDebounce();
  void addCheckIpNumDebounce();
  void updateSystemProxy();
  void updateTun();
  void changeMode(Mode mode);
  void updateMode();
  void updateAutoLaunch();
  void updateVisible(Done done = {});
  void updateTray();

  // Profiles.
  void addProfile(const Profile& profile, Done done = {});
  void addProfileFormURL(const std::string& url, Done done = {});
  void updateProfile(const Profile& profile, Done done = {});
  void autoUpdateProfiles(Done done = {});
  void setProfile(const Profile& profile);
  void deleteProfile(const std::string& id, Done done = {});
  void clearEffect(const std::string& id, Done done = {});
  void upsertSubscriptionProfile(const std::string& url, Done done = {});

  // Configuration push.
  void applyProfile(bool silence = false, Done done = {});
  void applyProfileDebounce(bool silence = false);
  void updateTarvoConfig(std::optional<bool> isPatch = std::nullopt, Done done = {});
  void updateTarvoConfigDebounce() override;
  void handleChangeProfile() override;

  // Groups, proxies and delays.
  void updateGroups(Done done = {});
  void updateGroupsDebounce() override;
  void updateProviders(Done done = {});
  std::vector<Group> getCurrentGroups() const;
  std::optional<std::string> getCurrentGroupName() const;
  void updateCurrentGroupName(const std::string& groupName);
  void updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName);
  void changeProxy(const std::string& groupName, const std::string& proxyName, Done done = {});
  void changeProxyDebounce(const std::string& groupName, const std::string& proxyName);
  std::vector<Proxy> getSortProxies(const std::vector<Proxy>& proxies, const std::optional<std::string>& testUrl);
  void setDelay(const Delay& delay) override;
  std::int64_t addSortNum();
  std::string getRealTestUrl(const std::optional<std::string>& testUrl);
  ProxyCardState getProxyCardState(const std::string& proxyName);

  // Shell operations.
  void addLog(const Log& log);
  void exportLogs(std::function<void(Result<bool>)> done);
  void autoCheckUpdate(Done done = {});
  void checkUpdateResultHandle(const std::optional<Json>& data, bool handleError = false, Done done = {});
  void initLink();
  void toProfiles();
  void toPage(int index, bool hasAnimate = false);
  void updateLocalIp();
  void updateSystemColorSchemes(const ColorSchemes& schemes);
  void updateBrightness(std::optional<Brightness> brightness);
  void updateViewWidth(double width);

  // What the last accepted push carried (the start and the TUN switch compare with it).
  bool pushedTunEnabled() const { return m_pushedTunEnabled; }
  std::optional<std::int64_t> pushedProfileModified() const { return m_pushedProfileModified; }
  bool groupRecoveryRunning() const { return m_groupRecoveryRunning; }

private:
  void doApplyProfile(Done done);
  void doUpdateTarvoConfig(bool isPatch, Done done);
  void pushConfig(bool isPatch, bool tunFlag, std::optional<Profile> profile, Done done);
  void afterAuthorization(bool isPatch, AuthorizeCode code, bool tunFlag, std::optional<Profile> profile, Done done);
  void recoverEmptyGroups(Done done);
  void doUpsertSubscriptionProfile(const std::string& url, Done done);
  void deleteOthers(std::vector<std::string> ids, Done done);
  void autoUpdateFrom(std::size_t index, std::vector<Profile> profiles, Done done);
  // Runs op with the home frame's loading indicator when the frame exists; an error then
  // becomes a dialog (titled title or "tip") and the operation ends normally.
  void loadingRun(std::function<void(Done)> op, std::optional<std::string> title, Done done);
  // A debounced asynchronous call: its error is logged with the tag.
  void debounceAsync(DebounceTag tag, std::function<void(Done)> op);
  void showMessage(const DialogRequest& request, std::function<void(bool)> done = {});
  void showNotifier(const std::string& text, std::chrono::milliseconds duration);
  std::string text(std::string_view key) const { return m_services.text(key); }
  void handleExitFrom(int step, std::vector<std::string> failures, Done done);
  std::optional<Profile> currentProfile() const;
  void startOwnTimer(std::chrono::milliseconds delay, std::function<void()> fn);
  // fn, unless this controller has gone meanwhile (replies decoded off the event loop).
  template <class F>
  auto guarded(F fn) {
    return [alive = std::weak_ptr<bool>(m_alive), fn = std::move(fn)](auto&&... args) mutable {
      if (alive.lock()) { fn(std::forward<decltype(args)>(args)...); }
    };
  }

  StateHolders& m_holders;
  Selectors& m_selectors;
  GlobalState& m_global;
  TarvoCore& m_core;
  ProfileFiles& m_profiles;
  Preferences& m_preferences;
  const AppPath& m_paths;
  Timers& m_timers;
  Debouncer& m_debouncer;
  ControllerServices m_services;

  bool m_pushedTunEnabled = false;
  std::optional<std::int64_t> m_pushedProfileModified;
  // Tail of the queue of subscription upserts; none when nothing is queued.
  std::shared_ptr<Completer<bool>> m_subscriptionUpsertChain;
  bool m_groupRecoveryRunning = false;
  // Set by a start: the apply it schedules stops the proxy again when the core rejects it.
  bool m_stopOnRejectedApply = false;
  bool m_applySilence = false;
  std::vector<Timers::Id> m_ownTimers;  // cancelled with the controller
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace lunvo::app
