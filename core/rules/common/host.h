#pragma once
// Rules on the connection's host name. Domain rules read the sniffed host when one was sniffed,
// else the requested host; DOMAIN-WILDCARD reads only the requested host.

#include <memory>
#include <string>

#include "rules/common/base.h"
#include "rules/common/geodata.h"
#include "rules/common/regex.h"

namespace lunvo::rules::common {

// DOMAIN: the host equals the (lower-case) payload byte for byte.
class Domain final : public Base {
public:
  Domain(std::string domain, std::string adapter) : domain_(std::move(domain)), adapter_(std::move(adapter)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override {
    return {m.RuleHost() == domain_, adapter_};
  }
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return domain_; }

private:
  std::string domain_, adapter_;
};

// DOMAIN-SUFFIX: the host is the suffix or ends with "." and the suffix.
class DomainSuffix final : public Base {
public:
  DomainSuffix(std::string suffix, std::string adapter) : suffix_(std::move(suffix)), adapter_(std::move(adapter)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override;
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return suffix_; }

private:
  std::string suffix_, adapter_;
};

// DOMAIN-KEYWORD: the host contains the keyword.
class DomainKeyword final : public Base {
public:
  DomainKeyword(std::string keyword, std::string adapter) : keyword_(std::move(keyword)), adapter_(std::move(adapter)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override {
    return {m.RuleHost().find(keyword_) != std::string::npos, adapter_};
  }
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return keyword_; }

private:
  std::string keyword_, adapter_;
};

// DOMAIN-REGEX: the expression finds a match in the host (case-insensitive, unanchored).
class DomainRegex final : public Base {
public:
  DomainRegex(RegexPtr regex, std::string adapter) : regex_(std::move(regex)), adapter_(std::move(adapter)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override {
    return {regex_->Search(m.RuleHost()), adapter_};
  }
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return regex_->Pattern(); }

private:
  RegexPtr regex_;
  std::string adapter_;
};
// The compile error unchanged.
Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view regex, std::string adapter);

// DOMAIN-WILDCARD: the requested host (never the sniffed one) against the pattern.
class DomainWildcard final : public Base {
public:
  DomainWildcard(std::string pattern, std::string adapter) : pattern_(std::move(pattern)), adapter_(std::move(adapter)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::DomainWildcard; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override;
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return pattern_; }

private:
  std::string pattern_, adapter_;
};

// GEOSITE: a GeoSite list by code; never matches a connection without a host.
class GEOSITE final : public constant::RuleGroup, public constant::DomainMatcher {
public:
  GEOSITE(std::string country, std::string adapter, GeoDataPtr geo)
      : country_(std::move(country)), adapter_(std::move(adapter)), geo_(std::move(geo)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::GeoSite; }
  std::pair<bool, std::string> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override {
    return {MatchDomain(m.RuleHost()), adapter_};
  }
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  // An empty domain never matches; a matcher that cannot be had matches nothing.
  bool MatchDomain(std::string_view domain) const override;
  // "load GeoSite data error, %w"
  Result<GeoSiteMatcherPtr> GetDomainMatcher() const;
  int64_t GetRecodeSize() const override;

private:
  std::string country_, adapter_;
  GeoDataPtr geo_;
};
// Initialises the GeoSite data (its error unchanged, logged "can't initial GeoSite: %s"), then
// loads the list's matcher ("load GeoSite data error, %w").
Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string country, std::string adapter, GeoDataPtr geo = DefaultGeoData());

// MATCH: every connection. (Named MatchRule since a member cannot share its class's name.)
class MatchRule final : public Base {
public:
  explicit MatchRule(std::string adapter) : adapter_(std::move(adapter)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::Match; }
  std::pair<bool, std::string> Match(constant::Metadata&, const constant::RuleMatchHelper&) override {
    return {true, adapter_};
  }
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return {}; }

private:
  std::string adapter_;
};

}  // namespace lunvo::rules::common
