/*
 * Matches ports, and builds the port, DSCP and network-type rules from their text. The text is
 * parsed once, at construction, into numeric ranges or an enum value, so a malformed payload fails
 * there and port matching compares numbers.
 */
#include "rules/common/port.h"

namespace lunvo::rules::common {

std::pair<bool, std::string> Port::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  // The rule type picks the port; a type other than SrcPort and InPort reads the destination port.
  uint16_t v = ruleType_ == constant::RuleType::SrcPort   ? m.SrcPort
               : ruleType_ == constant::RuleType::InPort ? m.InPort
                                                         : m.DstPort;
  for (const auto& r : portRanges_) {
    if (r.Contains(v)) return {true, adapter_};
  }
  return {false, adapter_};
}

Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string adapter, constant::RuleType type) {
  auto ranges = lunvo::common::utils::NewUnsignedRanges<uint16_t>(port);
  if (!ranges) {
    // The message gains the parser's detail while ErrPayload stays the wrapped error.
    return Fail(Error::Wrap(ErrPayload().message() + ", " + ranges.error().message(), ErrPayload()));
  }
  if (ranges->empty()) return Fail(ErrPayload());
  return std::make_shared<Port>(std::move(adapter), std::string(port), type, *std::move(ranges));
}

Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string adapter) {
  auto ranges = lunvo::common::utils::NewUnsignedRanges<uint8_t>(payload);
  if (!ranges) return Fail(Errorf("parse DSCP rule fail: %w", ranges.error()));
  for (const auto& r : *ranges) {
    // DSCP is a six-bit field, while uint8_t ranges can reach 255; a range ending at 64 is refused
    // here.
    if (r.End() > 63) return Fail("DSCP couldn't be negative or exceed 63");
  }
  return std::make_shared<DSCP>(*std::move(ranges), std::string(payload), std::move(adapter));
}

Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string adapter) {
  std::string up = ToUpper(network);
  if (up == "TCP") return std::make_shared<NetworkType>(constant::NetWork::TCP, std::move(adapter));
  if (up == "UDP") return std::make_shared<NetworkType>(constant::NetWork::UDP, std::move(adapter));
  return Fail("unsupported network type, only TCP/UDP");
}

}  // namespace lunvo::rules::common
