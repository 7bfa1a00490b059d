#pragma once
// Rules on an IP address of the connection: GEOIP (country or "lan"), IP-ASN, IP-CIDR and
// IP-SUFFIX, each on the destination or, with "src", the source. A destination rule without
// "no-resolve" asks the match helper to resolve the host before reading the address; an unset
// address never matches.

#include <array>
#include <memory>
#include <string>

#include "rules/common/base.h"
#include "rules/common/geodata.h"

namespace lunvo::rules::common {

// The LAN test: private, unspecified, loopback, multicast or link-local unicast, or the fake-IP
// range's broadcast address.
bool IsLan(const IpAddr& ip);

class GEOIP final : public constant::RuleGroup, public constant::IpMatcher {
public:
  GEOIP(std::string country, std::string adapter, bool noResolveIP, bool isSourceIP, GeoDataPtr geo)
      : country_(std::move(country)), adapter_(std::move(adapter)), noResolveIP_(noResolveIP),
        isSourceIP_(isSourceIP), geo_(std::move(geo)) {}
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcGeoIP : constant::RuleType::GeoIP;
  }
  // Country codes found for the address are remembered in the metadata's code list of that
  // side, so a second GEOIP rule of the same connection costs a list scan.
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override;
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  // A bare address, without metadata (the DNS section's filters).
  bool MatchIp(const IpAddr& ip) const override;
  // In geodata mode the code's matcher ("[GeoIP] %w" on failure); else "not geodata mode".
  Result<GeoIPMatcherPtr> GetIPMatcher() const;
  int64_t GetRecodeSize() const override;
  const GeoDataPtr& Geo() const { return geo_; }
  const std::string& Country() const { return country_; }

private:
  Result<GeoIPMatcherPtr> getIPMatcher() const;
  std::string country_, adapter_;
  bool noResolveIP_, isSourceIP_;
  GeoDataPtr geo_;
};
// Lower-cases the code. Unless it is "lan": initialises the country data (error unchanged,
// logged "can't initial GeoIP: %s") and, in geodata mode, loads the code's matcher.
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string adapter, bool isSrc, bool noResolveIP,
                                        GeoDataPtr geo = DefaultGeoData());

// The DNS fallback filter's view of a GEOIP rule: MatchIp inverted (LAN addresses never).
class DnsFallbackFilter final : public constant::RuleGroup, public constant::IpMatcher {
public:
  explicit DnsFallbackFilter(std::shared_ptr<GEOIP> rule) : rule_(std::move(rule)) {}
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& h) override {
    return rule_->Match(m, h);
  }
  std::string Adapter() const override { return rule_->Adapter(); }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }
  int64_t GetRecodeSize() const override { return rule_->GetRecodeSize(); }
  bool MatchIp(const IpAddr& ip) const override;

private:
  std::shared_ptr<GEOIP> rule_;
};

class ASN final : public Base {
public:
  ASN(std::string asn, std::string adapter, bool noResolveIP, bool isSourceIP, GeoDataPtr geo)
      : asn_(std::move(asn)), adapter_(std::move(adapter)), noResolveIP_(noResolveIP), isSourceIP_(isSourceIP),
        geo_(std::move(geo)) {}
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
  }
  // Stores "<number> <organisation>" into the side's ASN text on every evaluation; matches
  // when the number equals the payload exactly.
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override;
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return asn_; }

private:
  std::string asn_, adapter_;
  bool noResolveIP_, isSourceIP_;
  GeoDataPtr geo_;
};
// Initialises the ASN database (error unchanged, logged "can't initial ASN: %s").
Result<std::shared_ptr<ASN>> NewIPASN(std::string asn, std::string adapter, bool isSrc, bool noResolveIP,
                                      GeoDataPtr geo = DefaultGeoData());

class IPCIDR final : public Base {
public:
  IPCIDR(Prefix ipnet, std::string adapter, bool isSourceIP, bool noResolveIP)
      : ipnet_(std::move(ipnet)), adapter_(std::move(adapter)), isSourceIP_(isSourceIP), noResolveIP_(noResolveIP) {}
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override;
  std::string Adapter() const override { return adapter_; }
  // The prefix printed again in its standard form (bits beyond the length kept).
  std::string Payload() const override { return ipnet_.String(); }

private:
  Prefix ipnet_;
  std::string adapter_;
  bool isSourceIP_, noResolveIP_;
};
struct IPCIDROptions {
  bool sourceIP = false;  // WithIPCIDRSourceIP
  bool noResolve = false;  // WithIPCIDRNoResolve
};
// "payloadRule error" for a payload that is not "address/length" (no zone).
Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string adapter, IPCIDROptions opts = {});

class IPSuffix final : public Base {
public:
  IPSuffix(std::vector<uint8_t> ipBytes, int bits, std::string payload, std::string adapter, bool isSourceIP,
           bool noResolveIP)
      : ipBytes_(std::move(ipBytes)), bits_(bits), payload_(std::move(payload)), adapter_(std::move(adapter)),
        isSourceIP_(isSourceIP), noResolveIP_(noResolveIP) {}
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
  }
  // The low-order bits (the prefix length counted from the end) equal those of the payload.
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) override;
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }

private:
  std::vector<uint8_t> ipBytes_;
  int bits_;
  std::string payload_, adapter_;
  bool isSourceIP_, noResolveIP_;
};
Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string adapter, bool isSrc,
                                              bool noResolveIP);

}  // namespace lunvo::rules::common
