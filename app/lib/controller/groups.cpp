// The application's picture of the core's groups and providers, proxy choices and the
// order and delays the proxy pages show.
#include <algorithm>
#include <numeric>

#include <QString>

#include "bridge/profile_update.h"
#include "bridge/tarvo_core.h"
#include "common/other.h"
#include "controller/app_controller.h"
#include "platform/log.h"

namespace lunvo::app {

// Reports success even when no groups arrive: the failure is logged, one recovery is tried, and
// its outcome is dropped. Callers such as doApplyProfile can therefore always go on to their next
// step.
void AppController::updateGroups(Done done) {
  using Groups = std::vector<Group>;
  // An empty list counts as a failed attempt, not as an answer, so it is asked for again.
  retry<Groups>(
      [this](std::function<void(Result<Groups>)> cb) {
        m_core.getProxiesGroups(guarded([cb](Result<Groups> r) { cb(std::move(r)); }));
      },
      [](const Groups& g) { return g.empty(); },
      guarded([this, done](Result<Groups> r) {
        if (r) {
          m_holders.groupsProvider.set(std::move(*r));
          reportDone(done);
          return;
        }
        commonPrint().error("更新代理组失败(内核未返回任何代理组): " + r.error());
        recoverEmptyGroups([done](Result<void>) { reportDone(done); });
      }));
}

void AppController::updateGroupsDebounce() {
  debounceAsync(DebounceTag::updateGroups, [this](Done d) { updateGroups(std::move(d)); });
}

// Last resort after updateGroups gave up: pushes the stored profile once more in full and reads
// the groups a single time.
void AppController::recoverEmptyGroups(Done done) {
  std::optional<Profile> profile = currentProfile();
  // The flag keeps a second recovery from starting while one is running. Without a current profile
  // or its file there is nothing local to push again.
  if (m_groupRecoveryRunning || !profile || !m_profiles.check(*profile)) {
    reportDone(done);
    return;
  }
  m_groupRecoveryRunning = true;
  commonPrint().log("检测到内核无代理组, 使用本地配置重新下发一次");
  // Every way out below has to pass through here; a path that skipped it would leave the flag set
  // and block all later recoveries.
  auto end = [this, done]() {
    m_groupRecoveryRunning = false;
    reportDone(done);
  };
  updateTarvoConfig(false, [this, end](Result<void> pushed) {
    if (!pushed) {
      commonPrint().error("重新下发配置失败: " + pushed.error());
      end();
      return;
    }
    // Asks the core directly instead of calling updateGroups, which would bring in its retries and
    // lead back into recovery.
    m_core.getProxiesGroups(guarded([this, end](Result<std::vector<Group>> r) {
      if (!r) {
        commonPrint().error("重新下发配置失败: " + r.error());
      } else if (r->empty()) {
        commonPrint().error("重新下发后内核仍无代理组, 请检查内核是否正常运行");
      } else {
        // Counted before the move, which leaves the list without dependable contents.
        std::size_t n = r->size();
        m_holders.groupsProvider.set(std::move(*r));
        commonPrint().log("重新下发成功, 已恢复 " + std::to_string(n) + " 个代理组");
      }
      end();
    }));
  });
}

// On failure the providers shown so far stay in place and the error goes to the caller.
void AppController::updateProviders(Done done) {
  m_core.getExternalProviders(guarded([this, done](Result<std::vector<ExternalProvider>> r) {
    if (!r) {
      reportDone(done, std::unexpected(r.error()));
      return;
    }
    m_holders.providersProvider.set(std::move(*r));
    reportDone(done);
  }));
}

std::vector<Group> AppController::getCurrentGroups() const { return m_selectors.currentGroupsStateProvider.value().value; }

std::optional<std::string> AppController::getCurrentGroupName() const {
  std::optional<Profile> p = currentProfile();
  return p ? p->currentGroupName : std::nullopt;
}

void AppController::updateCurrentGroupName(const std::string& groupName) {
  std::optional<Profile> p = currentProfile();
  // A profile with no group name yet differs from any string, so the first choice is stored as
  // well.
  if (!p || p->currentGroupName == groupName) { return; }
  p->currentGroupName = groupName;
  setProfile(*p);
}

// Records the choice in the profile only; telling the core is the task of changeProxy.
void AppController::updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName) {
  std::optional<Profile> p = currentProfile();
  if (!p) { return; }
  const std::string* chosen = p->selectedMap.get(groupName);
  // An unchanged choice neither stores the profile nor schedules a save.
  if (chosen && *chosen == proxyName) { return; }
  p->selectedMap.set(groupName, proxyName);
  setProfile(*p);
  savePreferencesDebounce();
}

void AppController::changeProxy(const std::string& groupName, const std::string& proxyName, Done done) {
  m_core.changeProxy({groupName, proxyName}, [this, done](std::string) {
    // New connections take the new proxy only once the old ones are gone.
    if (m_holders.appSettingProvider.value().closeConnections) { m_core.closeConnections(); }
    addCheckIpNumDebounce();
    reportDone(done);
  });
}

// The names are captured by value because the task runs after the caller's references may have
// ended. The groups are read again only after the core has answered the change.
void AppController::changeProxyDebounce(const std::string& groupName, const std::string& proxyName) {
  debounceAsync(DebounceTag::changeProxy, [this, groupName, proxyName](Done d) {
    changeProxy(groupName, proxyName, [this, d](Result<void>) { updateGroups(d); });
  });
}

// Filters first, then sorts by precomputed keys. The input is left untouched and the result is a
// new list.
std::vector<Proxy> AppController::getSortProxies(const std::vector<Proxy>& proxies,
                                                 const std::optional<std::string>& testUrl) {
  std::vector<Proxy> list;
  std::optional<std::string> group = getCurrentGroupName();
  // Matches in any case and anywhere in the name, so "Global" and "my-global" both count.
  bool global = group && QString::fromStdString(*group).toUpper().contains(QStringLiteral("GLOBAL"));
  for (const auto& p : proxies) {
    if (global && (p.name == "DIRECT" || p.name == "REJECT")) { continue; }
    list.push_back(p);
  }
  ProxiesSortType sortType = m_holders.proxiesStyleSettingProvider.value().sortType;
  // With no sorting the incoming order is kept, but the filter above has already been applied.
  if (sortType == ProxiesSortType::none) { return list; }

  // A key per proxy, computed once: comparing keys is a strict weak ordering, so no two
  // untested proxies can each sort after the other.
  struct Key {
    int rank = 0;  // 0: a delay (or a test running), 1: untested or failed
    std::int64_t delay = 0;
    std::string pinyin;  // of the first character only: names that share it tie on it
  };
  std::vector<Key> keys;
  keys.reserve(list.size());
  for (const auto& p : list) {
    Key k{.pinyin = other::getPinyin(p.name)};
    // When sorting by name, rank and delay stay 0 for every proxy, so the comparison falls through
    // to the names.
    if (sortType == ProxiesSortType::delay) {
      std::optional<std::int64_t> d = m_selectors.getDelayProvider({p.name, testUrl}).value();
      // With A at 120, B untested, C at 80 and D at -1, the order is C, A, then B and D by name. A
      // delay of 0 comes before all positive ones.
      if (d && *d != -1) {
        k.delay = *d;
      } else {
        k.rank = 1;
      }
    }
    keys.push_back(std::move(k));
  }
  // Indices are sorted instead of proxies, so that keys and list stay aligned. The stable sort
  // leaves full ties in their incoming order.
  std::vector<std::size_t> order(list.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Key& x = keys[a];
    const Key& y = keys[b];
    if (x.rank != y.rank) { return x.rank < y.rank; }
    if (x.delay != y.delay) { return x.delay < y.delay; }
    if (int c = other::sortByChar(x.pinyin, y.pinyin); c != 0) { return c < 0; }
    return other::sortByChar(list[a].name, list[b].name) < 0;
  });
  std::vector<Proxy> out;
  out.reserve(list.size());
  // Moving is possible only now, since the comparison reads the names in the list. Each index
  // occurs once, so no proxy is moved twice.
  for (std::size_t i : order) { out.push_back(std::move(list[i])); }
  return out;
}

void AppController::setDelay(const Delay& delay) { m_holders.delayDataSourceProvider.setDelay(delay); }

std::int64_t AppController::addSortNum() { return m_holders.sortNumProvider.add(); }

std::string AppController::getRealTestUrl(const std::optional<std::string>& testUrl) {
  return m_selectors.getRealTestUrlProvider(testUrl).value();
}

ProxyCardState AppController::getProxyCardState(const std::string& proxyName) {
  return m_selectors.getProxyCardStateProvider(proxyName).value();
}

}  // namespace lunvo::app
