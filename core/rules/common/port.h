#pragma once
// Rules on numbers of the connection: ports, DSCP value, network.

#include <cstdint>
#include <memory>
#include <string>

#include "common/utils/ranges.h"
#include "rules/common/base.h"

namespace lunvo::rules::common {

// SRC-PORT, DST-PORT, IN-PORT: the port lies in one of the ranges, bounds included.
class Port final : public Base {
public:
  Port(std::string adapter, std::string port, constant::RuleType type, lunvo::common::utils::IntRanges<uint16_t> ranges)
      : adapter_(std::move(adapter)), port_(std::move(port)), ruleType_(type), portRanges_(std::move(ranges)) {}
  constant::RuleType RuleType() const override { return ruleType_; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override;
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return port_; }

private:
  std::string adapter_, port_;
  constant::RuleType ruleType_;
  lunvo::common::utils::IntRanges<uint16_t> portRanges_;
};
// "payloadRule error, <range error>" for a payload that is no range list; "payloadRule error"
// for one that gives no range at all ("*", separators only).
Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string adapter, constant::RuleType type);

// DSCP: an empty range list ("*") matches every value.
class DSCP final : public Base {
public:
  DSCP(lunvo::common::utils::IntRanges<uint8_t> ranges, std::string payload, std::string adapter)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override {
    return {ranges_.Check(m.DSCP), adapter_};
  }
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }

private:
  lunvo::common::utils::IntRanges<uint8_t> ranges_;
  std::string payload_, adapter_;
};
// "parse DSCP rule fail: %w" around a range error; "DSCP couldn't be negative or exceed 63".
Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string adapter);

// NETWORK: tcp or udp.
class NetworkType final : public Base {
public:
  NetworkType(constant::NetWork network, std::string adapter) : network_(network), adapter_(std::move(adapter)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override {
    return {m.NetWork == network_, adapter_};
  }
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return std::string(constant::String(network_)); }

private:
  constant::NetWork network_;
  std::string adapter_;
};
// "tcp" or "udp" in any letter case; else "unsupported network type, only TCP/UDP".
Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string adapter);

}  // namespace lunvo::rules::common
