#pragma once
// Providers whose initial load succeeds or fails as a test says.

#include <string>

#include "constant/provider/provider.h"

namespace lunvo::hub::testing {

class FakeProxyProvider final : public constant::provider::ProxyProvider {
public:
  FakeProxyProvider(std::string name, bool ok, constant::provider::VehicleType v = constant::provider::VehicleType::HTTP)
      : name_(std::move(name)), ok_(ok), vehicle_(v) {}
  Task<Result<void>> Initial() override {
    ++initials;
    if (!ok_) co_return Fail("download failed");
    co_return Result<void>{};
  }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return vehicle_; }
  int64_t Count() const override { return 0; }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  std::vector<constant::ProxyPtr> Proxies() const override { return {}; }
  void RegisterHealthCheckTask(std::string, common::utils::IntRanges<uint16_t>, std::string, uint64_t) override {}
  void Touch() override {}
  uint32_t Version() const override { return 0; }
  int initials = 0;

private:
  std::string name_;
  bool ok_;
  constant::provider::VehicleType vehicle_;
};

class FakeRuleProvider final : public constant::provider::RuleProvider {
public:
  FakeRuleProvider(std::string name, bool ok) : name_(std::move(name)), ok_(ok) {}
  Task<Result<void>> Initial() override {
    if (!ok_) co_return Fail("bad rule set");
    co_return Result<void>{};
  }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::File; }
  constant::provider::RuleBehavior Behavior() const override { return {}; }
  int64_t Count() const override { return 0; }
  bool Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return false; }
  std::any Strategy() const override { return {}; }

private:
  std::string name_;
  bool ok_;
};

}  // namespace lunvo::hub::testing
