#pragma once
// Matchers built from one list of a list file: the GeoSite groups (succinct and hashed) and
// the GeoIP address matcher, with their negated forms. Built once, then read-only and shared
// by every rule and connection.

#include <memory>
#include <vector>

#include "common/base/error.h"
#include "component/cidr/ip_cidr_set.h"
#include "component/geodata/proto.h"
#include "component/geodata/strmatcher.h"
#include "component/trie/domain_set.h"
#include "constant/geodata.h"

namespace lunvo::component::geodata {

using DomainMatcher = constant::GeoSiteMatcher;
using DomainMatcherPtr = constant::GeoSiteMatcherPtr;
using IPMatcher = constant::GeoIPMatcher;
using IPMatcherPtr = constant::GeoIPMatcherPtr;

// Full names and domains in the compact domain set (case ignored); keywords and regular
// expressions tried afterwards on the name as given.
class SuccinctDomainMatcher final : public DomainMatcher {
public:
  static Result<std::shared_ptr<const SuccinctDomainMatcher>> New(const std::vector<Domain>& list);
  bool MatchDomain(std::string_view name) const override;
  int64_t Count() const override { return count_; }

private:
  trie::DomainSetPtr set_;
  std::vector<MatcherPtr> other_;
  int64_t count_ = 0;
};

// The hashed group: the name is lower-cased before the lookup.
class MphDomainMatcher final : public DomainMatcher {
public:
  static Result<std::shared_ptr<const MphDomainMatcher>> New(const std::vector<Domain>& list);
  bool MatchDomain(std::string_view name) const override;
  int64_t Count() const override { return count_; }

private:
  MphMatcherGroup group_;
  int64_t count_ = 0;
};

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& list);
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& list);
DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr inner);

class GeoIPMatcherImpl final : public IPMatcher {
public:
  explicit GeoIPMatcherImpl(cidr::IpCidrSet set, int64_t count)
      : set_(std::move(set)), count_(count) {}
  bool MatchIp(const IpAddr& ip) const override { return set_.MatchIp(ip); }
  int64_t Count() const override { return count_; }

private:
  cidr::IpCidrSet set_;
  int64_t count_;
};

// "error when loading GeoIP: invalid IP: %s" for an address that is neither 4 nor 16 bytes;
// "error when loading GeoIP: %w" when the set refuses a prefix.
Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& list);
IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr inner);

}  // namespace lunvo::component::geodata
