/*
 * Decides suffix, wildcard and GeoSite matches on a host name, and builds the regex and GeoSite
 * rules. The factories do the work that can fail, compiling the expression or loading the list, so
 * a bad configuration is reported before a rule is handed out. Match then returns a yes or no next
 * to the adapter name, which is filled in on a miss too.
 */
#include "rules/common/host.h"

#include "component/wildcard/wildcard.h"
#include "log/log.h"

namespace lunvo::rules::common {

std::pair<bool, std::string> DomainSuffix::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  const std::string& host = m.RuleHost();
  // The byte before the suffix must be a dot: for "example.com", "a.example.com" has one at index
  // 13 - 11 - 1 = 1, while "notexample.com" has a "t" at index 2.
  bool ok = host == suffix_ || (host.size() > suffix_.size() && host.ends_with(suffix_) &&
                                host[host.size() - suffix_.size() - 1] == '.');
  return {ok, adapter_};
}

Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view regex, std::string adapter) {
  auto r = Regex::Compile(regex);
  if (!r) return Fail(r.error());
  return std::make_shared<DomainRegex>(*std::move(r), std::move(adapter));
}

std::pair<bool, std::string> DomainWildcard::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  return {component::wildcard::Match(pattern_, m.Host), adapter_};
}

bool GEOSITE::MatchDomain(std::string_view domain) const {
  if (domain.empty()) return false;
  auto matcher = geo_->LoadGeoSiteMatcher(country_);
  return matcher && *matcher && (*matcher)->MatchDomain(domain);
}

Result<GeoSiteMatcherPtr> GEOSITE::GetDomainMatcher() const {
  auto matcher = geo_->LoadGeoSiteMatcher(country_);
  if (!matcher) return Fail(Errorf("load GeoSite data error, %w", matcher.error()));
  return matcher;
}

int64_t GEOSITE::GetRecodeSize() const {
  auto matcher = geo_->LoadGeoSiteMatcher(country_);
  return matcher && *matcher ? (*matcher)->Count() : 0;
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string country, std::string adapter, GeoDataPtr geo) {
  if (auto r = geo->InitGeoSite(); !r) {
    log::Errorln("can't initial GeoSite: {}", r.error().message());
    return Fail(r.error());
  }
  // geo is moved here, so the matcher is reached through the rule from now on. Loading it at once
  // turns a list that cannot be loaded into a construction error, where MatchDomain would just
  // match nothing.
  auto rule = std::make_shared<GEOSITE>(std::move(country), std::move(adapter), std::move(geo));
  auto matcher = rule->GetDomainMatcher();
  if (!matcher) return Fail(matcher.error());
  log::Infoln("Finished initial GeoSite rule {} => {}, records: {}", rule->Payload(), rule->Adapter(),
              *matcher ? (*matcher)->Count() : 0);
  return rule;
}

}  // namespace lunvo::rules::common
