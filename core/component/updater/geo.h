#pragma once
// Replacement of the geodata files: one file at a named path, or every database the loaded
// rules use. A new file is checked before it is used, written beside the old one and renamed
// over it; readers that lookups still hold keep the old database until their last holder lets
// go, and the next lookup opens the new one.

#include <functional>
#include <string>

#include "common/base/error.h"
#include "common/utils/hash.h"

namespace lunvo::component::updater {

Result<void> UpdateMMDBWithPath(const std::string& path);
Result<void> UpdateASNWithPath(const std::string& path);
Result<void> UpdateGeoIpWithPath(const std::string& path);
Result<void> UpdateGeoSiteWithPath(const std::string& path);

// Refreshes every kind in use in parallel; "GEO database is updating, skip" while one runs.
Result<void> UpdateGeoDatabases();

// The auto-update switch and interval: stored and reported only.
void SetGeoAutoUpdate(bool on);
bool GeoAutoUpdate();
void SetGeoUpdateInterval(int hours);
int GeoUpdateInterval();

// What a refresh reads: the content and its MD5, or "unchanged" when the source says the
// content with the old hash is still current (a 304 answer to a conditional request).
struct Content {
  std::string Body;
  common::utils::HashType Hash;
  bool Unchanged = false;
};
using ContentReader = std::function<Result<Content>(const std::string& url,
                                                    const common::utils::HashType& oldHash)>;
// The read step of a refresh. The default keeps, per address, the entity tag of the last
// answer with its hash and sends it as If-None-Match when the old hash matches; the engine's
// provider fetcher (with its persistent tag store) can be put here instead. Null restores it.
void SetContentReader(ContentReader r);

}  // namespace lunvo::component::updater
