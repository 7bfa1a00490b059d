#pragma once
// Proxy and rule providers, the vehicles their content comes from, and the dispatcher's view of
// them for listeners and the control plane.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/base/async.h"
#include "common/callback/callback.h"
#include "common/utils/hash.h"
#include "common/utils/ranges.h"
#include "constant/adapter.h"
#include "constant/metadata.h"
#include "constant/provider/types.h"
#include "constant/rule.h"

namespace lunvo::constant::provider {

class Provider {
public:
  virtual ~Provider() = default;
  // The first load: from the local file, else from the source.
  virtual Task<Result<void>> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Fetches again now.
  virtual Task<Result<void>> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
public:
  virtual int64_t Count() const = 0;
  // Tests all proxies now; completes when the round is done.
  virtual Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // A group asks for periodic tests of url (statuses expected, proxies whose name matches
  // filter, every interval seconds).
  virtual void RegisterHealthCheckTask(std::string url, common::utils::IntRanges<uint16_t> expected,
                                       std::string filter, uint64_t interval) = 0;
  // Marks the provider as in use, which starts a lazy provider's checks.
  virtual void Touch() = 0;
  // Changes whenever the proxy list changes, so groups can cache their member lists.
  virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int64_t Count() const = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The holder of the parsed entries (a shared_ptr to the behaviour's strategy); the TUN
  // inbound inspects it to take an IP set for its route exclusions.
  virtual std::any Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// Where provider content comes from: a file, HTTP or inline vehicle.
class Vehicle {
public:
  virtual ~Vehicle() = default;
  // The local file.
  virtual std::string Path() const = 0;
  // The proxy to download through.
  virtual std::string Proxy() const = 0;
  // The content and its new hash; previous lets an HTTP vehicle skip an unchanged download.
  virtual Task<Result<std::pair<std::vector<uint8_t>, common::utils::HashType>>> Read(
      Context ctx, common::utils::HashType previous) = 0;
  virtual VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  // Stores content to the local file.
  virtual Result<void> Write(std::span<const uint8_t> content) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

// The dispatcher's view for listeners and the control plane.
class Tunnel {
public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // Told whenever a rule provider was updated.
  virtual common::callback::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace lunvo::constant::provider
