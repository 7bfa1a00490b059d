#pragma once
// The single entry to geographic data: process-wide settings (mode, loader, GeoSite matcher,
// download addresses), the initialisers that make sure a file is present and valid before the
// first rule that needs it is built, and the cached matchers by list code.

#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "component/geodata/loader.h"
#include "component/geodata/router.h"

namespace lunvo::component::geodata {

void SetGeodataMode(bool on);
bool GeodataMode();
// "memc" is stored as "memconservative", every other text as given.
void SetLoader(std::string_view name);
std::string LoaderName();
// "mph" and "hybrid" store "mph"; anything else "succinct".
void SetSiteMatcher(std::string_view name);
std::string SiteMatcher();
void SetGeoIpUrl(std::string url);
void SetMmdbUrl(std::string url);
void SetASNUrl(std::string url);
void SetGeoSiteUrl(std::string url);
std::string GeoIpUrl();
std::string MmdbUrl();
std::string ASNUrl();
std::string GeoSiteUrl();

// In-use marks: set by the initialisers, never cleared.
bool GeoIpEnable();
bool GeoSiteEnable();
bool ASNEnable();

Result<void> InitGeoSite();
Result<void> InitGeoIP();
Result<void> InitASN();

// A list file counts as valid when the configured loader builds the "cn" matcher from it.
Result<void> Verify(std::string_view name);

// A loader by name that reads by the process-wide list file names.
class Loader {
public:
  explicit Loader(LoaderImplementationPtr impl) : impl_(std::move(impl)) {}
  LoaderImplementation& Impl() { return *impl_; }
  Result<std::vector<Domain>> LoadGeoSite(std::string_view list);
  Result<std::vector<CIDR>> LoadGeoIP(std::string_view code);

private:
  LoaderImplementationPtr impl_;
};
Result<Loader> GetGeoDataLoader(std::string_view name);

Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code);
Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code);
void ClearGeoSiteCache();
void ClearGeoIPCache();

// Installs this geodata as the one the rules use.
void InstallGeoData();

// Puts the settings, marks and verification state back to their start values and clears the
// caches (tests only).
void ResetForTest();

}  // namespace lunvo::component::geodata
