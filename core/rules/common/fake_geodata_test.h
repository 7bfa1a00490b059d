/*
 * Stands in for the geodata source behind the rules, answering from public tables that a test
 * fills before it runs a look-up. Loading a matcher copies the list for that code, so later
 * changes to the table do not reach matchers already handed out. Country codes can be asked in two
 * ways, by loaded matcher or by address, and each way has its own counter, so a test can tell
 * which one was taken.
 */
#pragma once
// A GeoData for tests: lists and databases given as tables, with counters of the lookups and
// switchable failures.

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rules/common/geodata.h"

namespace lunvo::rules::common::testing {

class FakeGeoData final : public GeoData {
public:
  class Sites final : public GeoSiteMatcher {
  public:
    explicit Sites(std::set<std::string> names) : names_(std::move(names)) {}
    // Whole names only and case-sensitive: a listed domain does not cover its subdomains.
    bool MatchDomain(std::string_view d) const override { return names_.contains(std::string(d)); }
    int64_t Count() const override { return int64_t(names_.size()); }

  private:
    std::set<std::string> names_;
  };
  class Ips final : public GeoIPMatcher {
  public:
    explicit Ips(std::vector<Prefix> ps) : ps_(std::move(ps)) {}
    bool MatchIp(const IpAddr& ip) const override {
      for (const auto& p : ps_) {
        if (p.Contains(ip)) return true;
      }
      return false;
    }
    int64_t Count() const override { return int64_t(ps_.size()); }

  private:
    std::vector<Prefix> ps_;
  };

  Result<void> InitGeoSite() override { return initFail.empty() ? Result<void>{} : Fail(initFail); }
  Result<GeoSiteMatcherPtr> LoadGeoSiteMatcher(std::string_view code) override {
    auto it = sites.find(std::string(code));
    if (it == sites.end()) return Failf("country code {} not found", code);
    return GeoSiteMatcherPtr(std::make_shared<Sites>(it->second));
  }
  Result<void> InitGeoIP() override { return initFail.empty() ? Result<void>{} : Fail(initFail); }
  bool GeodataMode() const override { return geodataMode; }
  Result<GeoIPMatcherPtr> LoadGeoIPMatcher(std::string_view code) override {
    // Counted before the table is searched, so a load that fails for an unknown code counts too.
    ++matcherLoads;
    auto it = countries.find(std::string(code));
    if (it == countries.end()) return Failf("country code {} not found", code);
    return GeoIPMatcherPtr(std::make_shared<Ips>(it->second));
  }
  // Adds a code once for each of its prefixes that contains the address, in the sorted order of
  // the map.
  std::vector<std::string> LookupCode(const IpAddr& ip) override {
    ++codeLookups;
    std::vector<std::string> out;
    for (const auto& [code, ps] : countries) {
      for (const auto& p : ps) {
        if (p.Contains(ip)) out.push_back(code);
      }
    }
    return out;
  }
  Result<void> InitASN() override { return initFail.empty() ? Result<void>{} : Fail(initFail); }
  // The first containing prefix wins, so a narrower one must be listed before a wider one; no
  // match gives two empty strings.
  std::pair<std::string, std::string> LookupASN(const IpAddr& ip) override {
    for (const auto& [p, entry] : asns) {
      if (p.Contains(ip)) return entry;
    }
    return {};
  }

  std::map<std::string, std::set<std::string>> sites;
  std::map<std::string, std::vector<Prefix>> countries;
  std::vector<std::pair<Prefix, std::pair<std::string, std::string>>> asns;
  // Only reported through GeodataMode(); the look-ups here behave the same either way.
  bool geodataMode = false;
  std::string initFail;  // non-empty: every Init* fails with it
  std::atomic<int> matcherLoads{0};
  std::atomic<int> codeLookups{0};
};

}  // namespace lunvo::rules::common::testing
