#pragma once
// Rules on the inbound that accepted the connection: its entry name, the authenticated user,
// its kind.

#include <memory>
#include <string>
#include <vector>

#include "rules/common/base.h"

namespace lunvo::rules::common {

// IN-NAME: the inbound entry's name equals one of the names exactly.
class InName final : public Base {
public:
  InName(std::vector<std::string> names, std::string adapter, std::string payload)
      : names_(std::move(names)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::InName; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override;
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }

private:
  std::vector<std::string> names_;
  std::string adapter_, payload_;
};
// Names separated by "/", each trimmed of white space; an empty one: "in name couldn't be empty".
Result<std::shared_ptr<InName>> NewInName(std::string_view names, std::string adapter);

// IN-USER: the authenticated user equals one of the users exactly.
class InUser final : public Base {
public:
  InUser(std::vector<std::string> users, std::string adapter, std::string payload)
      : users_(std::move(users)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::InUser; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override;
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }

private:
  std::vector<std::string> users_;
  std::string adapter_, payload_;
};
// As NewInName; "in user couldn't be empty".
Result<std::shared_ptr<InUser>> NewInUser(std::string_view users, std::string adapter);

// IN-TYPE: the inbound kind is one of the kinds; "SOCKS" stands for SOCKS4 and SOCKS5.
class InType final : public Base {
public:
  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override;
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }

private:
  std::vector<constant::Type> types_;
  std::string adapter_, payload_;
};
// "in type couldn't be empty"; an unknown kind gives ParseType's "unknown type: %s".
Result<std::shared_ptr<InType>> NewInType(std::string_view types, std::string adapter);

}  // namespace lunvo::rules::common
