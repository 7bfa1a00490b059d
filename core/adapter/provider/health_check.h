#pragma once
// HealthCheck keeps the liveness and delays of one provider's proxies fresh: one periodic pass
// tests every proxy against the provider's own URL and against each URL a group registered.
// Results are not kept here; every URL test records its outcome in the tested proxy.
//
// Passes are shared: a caller that arrives while a pass runs waits for it, and one that arrives
// within a second after it ended returns at once. A pass runs at most ten tests at a time.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/singledo/singledo.h"
#include "common/utils/ranges.h"
#include "component/resource/fetcher.h"
#include "constant/adapter.h"

namespace lunvo::adapter::provider {

using ProxyList = std::vector<constant::ProxyPtr>;
using Ranges = common::utils::IntRanges<uint16_t>;

inline constexpr size_t kMaxConcurrentTests = 10;

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
public:
  struct ExtraOption {
    Ranges expectedStatus;
    std::set<std::string> filters;
  };

  // timeoutMs 0 means 5000; an empty url forces interval 0 and any status.
  static std::shared_ptr<HealthCheck> New(ProxyList proxies, std::string url, uint32_t timeoutMs,
                                          uint32_t intervalSec, bool lazy, Ranges expectedStatus,
                                          component::resource::WaitFunc wait = component::resource::DefaultWait);
  ~HealthCheck() { close(); }

  // The periodic loop; returns when the health check is closed.
  Task<void> process();
  void registerHealthCheckTask(std::string url, Ranges expected, std::string filter, uint32_t intervalSec);
  void touch();
  // One full pass, shared with concurrent and recent callers.
  Task<void> check();
  void setProxies(ProxyList proxies);
  bool auto_() const { return interval() > Duration::zero(); }
  void close() { cancel_(); }

  const std::string& url() const { return url_; }
  const Ranges& expectedStatus() const { return expectedStatus_; }
  Duration interval() const { return Duration(interval_.load()); }
  Duration timeout() const { return timeout_; }
  bool lazy() const { return lazy_; }
  // A copy of the registered URLs (tests and the controller).
  std::map<std::string, ExtraOption> extra() const;

private:
  HealthCheck(ProxyList proxies, std::string url, Duration timeout, Duration interval, bool lazy, Ranges expected,
              component::resource::WaitFunc wait);
  Task<Result<bool>> pass();
  void execute(std::vector<std::function<Task<void>()>>& jobs, const std::string& url, const std::string& id,
               const ExtraOption& option, const std::shared_ptr<const ProxyList>& proxies);
  std::shared_ptr<const ProxyList> proxies() const;

  Context ctx_;
  Context::CancelFunc cancel_;
  const std::string url_;
  mutable std::mutex mu_;
  std::map<std::string, ExtraOption> extra_;         // guarded by mu_
  std::shared_ptr<const ProxyList> proxies_;         // guarded by mu_
  std::atomic<int64_t> interval_;                    // nanoseconds
  const bool lazy_;
  const Ranges expectedStatus_;
  std::atomic<int64_t> lastTouch_{INT64_MIN};        // monotonic nanoseconds; unset at first
  common::singledo::Single<bool> singleDo_{std::chrono::seconds(1)};
  const Duration timeout_;
  const component::resource::WaitFunc wait_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// Runs every job with at most limit running at once; returns when all have ended.
Task<void> RunBounded(std::vector<std::function<Task<void>()>> jobs, size_t limit);

// Adds the back-quote separated patterns of filter (trimmed, empty pieces dropped) to option.
void splitAndAddFiltersToExtra(std::string_view filter, HealthCheck::ExtraOption& option);

}  // namespace lunvo::adapter::provider
