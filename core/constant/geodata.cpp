/*
 * Holds one process-wide GeoData behind a mutex and hands out shared pointers to it. If nothing is
 * installed, the first request stores an object whose loads fail and whose lookups come back
 * empty. Callers that already hold a pointer keep that object when another is installed.
 */
#include "constant/geodata.h"

#include <mutex>

namespace lunvo::constant {

namespace {

class Unavailable final : public GeoData {
public:
  static Error err() {
    // Never deleted, so the reference stays valid even during static destruction.
    static const Error& e = *new Error(Error::New("geodata is not available"));
    return e;
  }
  Result<void> InitGeoSite() override { return Fail(err()); }
  Result<GeoSiteMatcherPtr> LoadGeoSiteMatcher(std::string_view) override { return Fail(err()); }
  Result<void> InitGeoIP() override { return Fail(err()); }
  bool GeodataMode() const override { return false; }
  Result<GeoIPMatcherPtr> LoadGeoIPMatcher(std::string_view) override { return Fail(err()); }
  std::vector<std::string> LookupCode(const IpAddr&) override { return {}; }
  Result<void> InitASN() override { return Fail(err()); }
  std::pair<std::string, std::string> LookupASN(const IpAddr&) override { return {}; }
};

std::mutex mu;
GeoDataPtr installed;  // guarded by mu

}  // namespace

GeoDataPtr DefaultGeoData() {
  std::lock_guard lk(mu);
  if (!installed) installed = std::make_shared<Unavailable>();
  return installed;
}

void SetDefaultGeoData(GeoDataPtr geo) {
  std::lock_guard lk(mu);
  installed = std::move(geo);
}

}  // namespace lunvo::constant
