#pragma once
// What the four group kinds share: members drawn from providers through name filters and
// cached per provider version, the group delay test, and the accounting of dial failures that
// wakes the providers' health checks.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/async_lock.h"
#include "adapter/outbound/base.h"
#include "common/regex/regex.h"
#include "constant/provider/provider.h"

namespace lunvo::adapter::outboundgroup {

using constant::ProxyPtr;
using constant::provider::ProxyProviderPtr;
using Ranges = common::utils::IntRanges<uint16_t>;

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type = constant::AdapterType::Selector;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  int64_t TestTimeout = 0;
  int64_t MaxFailedTimes = 0;
  std::vector<ProxyProviderPtr> Providers;
};

// A group's choice can be set (select, fallback, url-test).
class SelectAble {
public:
  virtual ~SelectAble() = default;
  virtual void ForceSet(std::string name) = 0;
  // "proxy not exist" when no member has the name.
  virtual Task<Result<void>> Set(std::string name) = 0;
};

class GroupBase : public outbound::Base {
public:
  // Fails, naming the pattern, when a filter or exclude filter does not compile.
  static Result<void> Init(GroupBase& g, const GroupBaseOption& opt);

  // The members, rebuilt only when a provider's version changed; never empty (COMPATIBLE).
  std::vector<ProxyPtr> GetProxies(bool touch);
  void Touch();
  // Every member tested at once: name -> delay; "get delay: all proxies timeout" when none
  // answered.
  Task<Result<std::map<std::string, uint16_t>>> GroupURLTest(Context ctx, std::string url, Ranges expected);

  using HealthCheckFn = std::function<Task<void>()>;
  void onDialFailed(constant::AdapterType type, const Error& err, HealthCheckFn healthCheck);
  void onDialSuccess();
  Task<void> healthCheck();

  bool Hidden() const { return hidden_; }
  const std::string& Icon() const { return icon_; }
  const std::vector<ProxyProviderPtr>& Providers() const { return providers_; }
  int64_t FailedTimes() const { return failedTimes_.load(); }
  // The failure-accounting tasks started and ended so far: equal once every failure is counted
  // (and its health check, if any, done).
  std::pair<int64_t, int64_t> FailureTasksForTest() const { return {failedTasksStarted_.load(), failedTasksEnded_.load()}; }
  // The "all" key: member names without touching.
  std::vector<std::string> allNames();
  // The chosen member's name without touching.
  virtual std::string Now() = 0;

protected:
  explicit GroupBase(std::string name, constant::AdapterType type);
  HealthCheckFn ownHealthCheck();
  Task<Result<constant::ConnPtr>> dialThrough(ProxyPtr member, Context ctx, constant::MetadataPtr metadata,
                                              bool accounting, HealthCheckFn hc);
  Task<Result<constant::PacketConnPtr>> listenThrough(ProxyPtr member, Context ctx, constant::MetadataPtr metadata);

private:
  Task<void> failedTask(constant::AdapterType type, std::string text, HealthCheckFn hc);

  bool hidden_ = false;
  std::string icon_;
  std::vector<common::regex::Regexp> filterRegs_;
  std::vector<common::regex::Regexp> excludeFilterRegs_;
  std::optional<std::vector<std::string>> excludeTypeArray_;
  std::vector<ProxyProviderPtr> providers_;
  // One-slot channel as the lock of the failure accounting: it is held across the health
  // check, which awaits.
  std::shared_ptr<AsyncMutex> failedTestMux_;
  std::atomic<int64_t> failedTimes_{0};
  std::atomic<int64_t> failedTime_{0};  // monotonic nanoseconds
  std::atomic<bool> failedTesting_{false};
  std::atomic<int64_t> failedTasksStarted_{0}, failedTasksEnded_{0};
  int64_t testTimeout_ = 5000;
  int64_t maxFailedTimes_ = 5;
  std::mutex getProxiesMutex_;
  std::vector<uint32_t> providerVersions_;  // guarded by getProxiesMutex_
  std::vector<ProxyPtr> providerProxies_;   // guarded by getProxiesMutex_
  bool cached_ = false;                     // guarded by getProxiesMutex_
};

// Splits at every c; pieces are not trimmed.
std::vector<std::string> splitAll(std::string_view s, char c);

}  // namespace lunvo::adapter::outboundgroup
