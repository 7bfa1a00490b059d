#pragma once
// The geodata the geographic rules read: the GeoSite and GeoIP list files, the country and the
// ASN databases. The loaders (component/geodata) implement GeoData and install it once at
// start (SetDefaultGeoData); tests replace it with a fake. A rule keeps the GeoData it was
// built with. Rules call it from many connection tasks at once, so every method must be safe
// to call concurrently. It lives here, below both the loaders and the rules, so neither links
// the other.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/netip.h"
#include "constant/rule.h"

namespace lunvo::constant {

class GeoSiteMatcher : public DomainMatcher {
public:
  virtual int64_t Count() const = 0;  // entries behind the matcher
};
using GeoSiteMatcherPtr = std::shared_ptr<const GeoSiteMatcher>;

class GeoIPMatcher : public IpMatcher {
public:
  virtual int64_t Count() const = 0;
};
using GeoIPMatcherPtr = std::shared_ptr<const GeoIPMatcher>;

class GeoData {
public:
  virtual ~GeoData() = default;
  // Makes sure the GeoSite list file is present (downloading it once) and marks it in use.
  virtual Result<void> InitGeoSite() = 0;
  // The matcher of a list code ("!" negation and "@attribute" suffixes are the loader's);
  // loaded once and cached by the loader, so calling it per match costs a lookup.
  virtual Result<GeoSiteMatcherPtr> LoadGeoSiteMatcher(std::string_view code) = 0;
  // The same for the country data (the GeoIP list file or the country database, by mode).
  virtual Result<void> InitGeoIP() = 0;
  // True: countries come from the GeoIP list file (LoadGeoIPMatcher); false: from the country
  // database (LookupCode).
  virtual bool GeodataMode() const = 0;
  virtual Result<GeoIPMatcherPtr> LoadGeoIPMatcher(std::string_view code) = 0;
  // The country codes the database gives for an address (possibly none).
  virtual std::vector<std::string> LookupCode(const IpAddr& ip) = 0;
  virtual Result<void> InitASN() = 0;
  // The ASN database's number (decimal text) and organisation for an address; empty texts
  // when it has no entry.
  virtual std::pair<std::string, std::string> LookupASN(const IpAddr& ip) = 0;
};
using GeoDataPtr = std::shared_ptr<GeoData>;

// The installed geodata; until one is installed every Init* fails with "geodata is not
// available", so geographic rules cannot be built.
GeoDataPtr DefaultGeoData();
void SetDefaultGeoData(GeoDataPtr geo);

}  // namespace lunvo::constant
