#pragma once
// Proxy providers: a named, refreshable list of proxies that groups draw on. The proxy set is
// fed by a fetcher (file or HTTP subscription) and carries the subscription's traffic figures;
// the inline provider holds proxies written in the profile; the compatible provider holds the
// proxies a group lists by name. Each list change raises the version so that groups rebuild
// their member lists.
//
// Providers are shared (shared_ptr); the last holder's release closes the provider once, and
// an explicit Close does the same.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/provider/health_check.h"
#include "adapter/provider/parser.h"
#include "common/base/atomic_shared_ptr.h"
#include "component/resource/fetcher.h"
#include "constant/provider/provider.h"

namespace lunvo::adapter::provider {

struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};
// The "subscription-userinfo" header: "upload=1; download=2; total=3; expire=4". A value that
// is not a number is skipped with the warning "failed to parse value '%s'".
SubscriptionInfo NewSubscriptionInfo(std::string_view header);

// The part every kind shares: name, list, version and health check.
class BaseProvider : public constant::provider::ProxyProvider {
public:
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  std::vector<constant::ProxyPtr> Proxies() const override;
  int64_t Count() const override;
  uint32_t Version() const override;
  void Touch() override { healthCheck_->touch(); }
  Task<void> HealthCheck() override { return healthCheck_->check(); }
  std::string HealthCheckURL() const override { return healthCheck_->url(); }
  void RegisterHealthCheckTask(std::string url, common::utils::IntRanges<uint16_t> expected, std::string filter,
                               uint64_t interval) override {
    healthCheck_->registerHealthCheckTask(std::move(url), std::move(expected), std::move(filter),
                                          uint32_t(interval));
  }
  const HealthCheckPtr& GetHealthCheck() const { return healthCheck_; }

protected:
  BaseProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc)
      : name_(std::move(name)), proxies_(std::move(proxies)), healthCheck_(std::move(hc)) {}
  // Replaces the list, raises the version and hands the list to the health check; with a
  // periodic health check a check starts on its own task.
  void setProxies(std::vector<constant::ProxyPtr> proxies);
  // The REST keys common to every kind, "name" to "updatedAt".
  nlohmann::ordered_json baseJSON(WallTime updatedAt) const;
  // Starts the periodic health check when it has an interval.
  void startHealthCheck();

  const std::string name_;
  mutable std::shared_mutex mu_;
  std::vector<constant::ProxyPtr> proxies_;  // guarded by mu_
  uint32_t version_ = 0;                      // guarded by mu_
  HealthCheckPtr healthCheck_;
};

class ProxySetProvider final : public BaseProvider, public std::enable_shared_from_this<ProxySetProvider> {
public:
  using FetcherT = component::resource::Fetcher<std::vector<constant::ProxyPtr>>;

  // payload: proxy maps used until the first load succeeds (may be empty).
  static Result<std::shared_ptr<ProxySetProvider>> New(std::string name, Duration interval,
                                                       std::vector<YAML::Node> payload, ProxiesParser parser,
                                                       constant::provider::VehiclePtr vehicle, HealthCheckPtr hc,
                                                       component::resource::WaitFunc wait = component::resource::DefaultWait);
  ~ProxySetProvider() override { Close(); }

  Task<Result<void>> Initial() override;
  Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  Result<nlohmann::ordered_json> MarshalJSON() const;
  void Close();

  const std::shared_ptr<FetcherT>& Fetcher() const { return fetcher_; }
  std::shared_ptr<const SubscriptionInfo> GetSubscriptionInfo() const { return subscriptionInfo_.load(); }

private:
  ProxySetProvider(std::string name, HealthCheckPtr hc) : BaseProvider(std::move(name), {}, std::move(hc)) {}
  std::shared_ptr<FetcherT> fetcher_;
  AtomicSharedPtr<const SubscriptionInfo> subscriptionInfo_;
  std::once_flag closed_;
};

class InlineProvider final : public BaseProvider {
public:
  static Result<std::shared_ptr<InlineProvider>> New(std::string name, std::vector<YAML::Node> payload,
                                                     const ProxiesParser& parser, HealthCheckPtr hc);
  ~InlineProvider() override { healthCheck_->close(); }
  Task<Result<void>> Initial() override;
  Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  Result<nlohmann::ordered_json> MarshalJSON() const;

private:
  using BaseProvider::BaseProvider;
  std::atomic<int64_t> updateAt_{0};
};

class CompatibleProvider final : public BaseProvider {
public:
  // "provider need one proxy at least" for an empty list.
  static Result<std::shared_ptr<CompatibleProvider>> New(std::string name, std::vector<constant::ProxyPtr> proxies,
                                                         HealthCheckPtr hc);
  ~CompatibleProvider() override { healthCheck_->close(); }
  Task<Result<void>> Initial() override;
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Compatible;
  }
  Result<nlohmann::ordered_json> MarshalJSON() const;

private:
  using BaseProvider::BaseProvider;
};

// The REST form of any provider.
Result<nlohmann::ordered_json> ProviderJSON(const constant::provider::ProxyProvider& p);

// Builds a file, http or inline provider from a "proxy-providers" entry.
Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(
    std::string name, const YAML::Node& mapping, std::shared_ptr<constant::Tunnel> tunnel,
    component::resource::WaitFunc wait = component::resource::DefaultWait);

}  // namespace lunvo::adapter::provider
