#pragma once
// Rule providers: named sets of match entries that RULE-SET rules consult. A rule-set provider
// takes its content from a file or an HTTP download through a fetcher, which loads, stores and
// refreshes it; an inline provider holds lines written in the profile. Each load fills a fresh
// entry store that is published as one unit, so a match sees the old store or the new one,
// never a mix, and matching takes no lock.
//
// Providers are shared: the last holder's release closes a rule-set provider's fetcher (its
// pull loop and file watch stop); an explicit Close does the same.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "component/resource/fetcher.h"
#include "constant/provider/provider.h"
#include "rules/provider/strategy.h"

namespace lunvo::rules::provider {

// The dispatcher's provider side (its provider maps and rule-update callbacks) that providers
// announce their updates on; the configuration sets it before it builds any provider. Unset,
// the process's dispatcher is used.
void SetTunnel(std::shared_ptr<constant::provider::Tunnel> t);
std::shared_ptr<constant::provider::Tunnel> GetTunnel();

// The current entry store of a provider: published whole, read without a lock or a reference
// count (readers pin their thread; a replaced store is freed once no reader can hold it).
class StrategySlot {
public:
  explicit StrategySlot(RuleStrategyPtr s);
  ~StrategySlot();
  StrategySlot(const StrategySlot&) = delete;
  StrategySlot& operator=(const StrategySlot&) = delete;
  void Store(RuleStrategyPtr s);
  RuleStrategyPtr Load() const;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const;
  int64_t Count() const;

private:
  struct Holder {
    RuleStrategyPtr s;
  };
  std::atomic<const Holder*> cur_;
};

// What a file or HTTP provider and an inline provider share.
class BaseRuleProvider : public constant::provider::RuleProvider {
public:
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  constant::provider::RuleBehavior Behavior() const override { return behavior_; }
  int64_t Count() const override { return slot_.Count(); }
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override {
    return slot_.Match(metadata, helper);
  }
  // A std::shared_ptr<RuleStrategy> (DomainStrategy, IpCidrStrategy or ClassicalStrategy).
  std::any Strategy() const override { return slot_.Load(); }
  virtual nlohmann::ordered_json MarshalJSON() const = 0;

protected:
  BaseRuleProvider(constant::provider::RuleBehavior behavior, RuleStrategyPtr s)
      : behavior_(behavior), slot_(std::move(s)) {}
  const constant::provider::RuleBehavior behavior_;
  StrategySlot slot_;
};

class RuleSetProvider final : public BaseRuleProvider, public std::enable_shared_from_this<RuleSetProvider> {
public:
  using FetcherT = component::resource::Fetcher<RuleStrategyPtr>;

  // payload: entries in force until the first successful load (they stay when every load fails).
  static std::shared_ptr<RuleSetProvider> New(std::string name, constant::provider::RuleBehavior behavior,
                                              constant::provider::RuleFormat format, Duration interval,
                                              constant::provider::VehiclePtr vehicle, ParseFunc parse,
                                              std::vector<std::string> payload,
                                              component::resource::WaitFunc wait = component::resource::DefaultWait);
  ~RuleSetProvider() override { Close(); }

  std::string Name() const override { return fetcher_->Name(); }
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  // The stored copy when it parses, else a load from the source; then the refresh starts. A
  // failure leaves the entries in force.
  Task<Result<void>> Initial() override;
  Task<Result<void>> Update() override;
  // Content handed over by the control plane: loaded like a download and stored.
  Task<Result<void>> SideUpdate(std::vector<uint8_t> content);
  void Close();
  constant::provider::RuleFormat Format() const { return format_; }
  const std::shared_ptr<FetcherT>& Fetcher() const { return fetcher_; }
  nlohmann::ordered_json MarshalJSON() const override;

private:
  RuleSetProvider(constant::provider::RuleBehavior behavior, constant::provider::RuleFormat format,
                  RuleStrategyPtr s)
      : BaseRuleProvider(behavior, std::move(s)), format_(format) {}
  const constant::provider::RuleFormat format_;
  std::shared_ptr<FetcherT> fetcher_;
  std::once_flag closed_;
};

class InlineProvider final : public BaseRuleProvider {
public:
  static std::shared_ptr<InlineProvider> New(std::string name, constant::provider::RuleBehavior behavior,
                                             std::vector<std::string> payload, const ParseFunc& parse);
  std::string Name() const override { return name_; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  // Renews the update time; the content stays.
  Task<Result<void>> Update() override;
  nlohmann::ordered_json MarshalJSON() const override;

private:
  InlineProvider(std::string name, constant::provider::RuleBehavior behavior, RuleStrategyPtr s,
                 std::vector<std::string> payload)
      : BaseRuleProvider(behavior, std::move(s)), name_(std::move(name)), payload_(std::move(payload)) {}
  const std::string name_;
  const std::vector<std::string> payload_;
  std::atomic<int64_t> updateAt_{0};
};

// The REST form of a rule provider: "behavior", "format", "name", "ruleCount", "type",
// "vehicleType", "updatedAt" and, for an inline provider with lines, "payload".
Result<nlohmann::ordered_json> RuleProviderJSON(const constant::provider::RuleProvider& p);

// Builds a file, http or inline provider from a "rule-providers" entry. Errors: the option
// decoder's, "unsupported behavior type: %s", "unsupported format type: %s", a path outside the
// allowed folders, "unsupported vehicle type: %s".
Result<constant::provider::RuleProviderPtr> ParseRuleProvider(
    const std::string& name, const YAML::Node& mapping, ParseFunc parse,
    component::resource::WaitFunc wait = component::resource::DefaultWait);

}  // namespace lunvo::rules::provider
