#pragma once
// Replacement of the geodata files: one file at a named path, or every database the loaded
// rules use. A new file is checked before it is used, written beside the old one and renamed
// over it; readers that lookups still hold keep the old database until their last holder lets
// go, and the next lookup opens the new one.

#include <functional>
#include <string>

#include "common/base/async.h"
#include "common/base/error.h"
#include "common/utils/hash.h"

namespace lunvo::component::updater {

Result<void> UpdateMMDBWithPath(const std::string& path);
Result<void> UpdateASNWithPath(const std::string& path);
Result<void> UpdateGeoIpWithPath(const std::string& path);
Result<void> UpdateGeoSiteWithPath(const std::string& path);

// Refreshes every kind in use in parallel; "GEO database is updating, skip" while one runs.
// The kinds are tasks on the caller's executor (a serial one: the control executor) whose file
// work goes to the blocking pool. A cancelled caller resumes with errors::Canceled(); the
// update goes on to its end and refuses a second one until then.
Task<Result<void>> UpdateGeoDatabasesTask();
// The same, waited for on the process-wide runtime's control executor: for callers outside
// the runtime's threads (never from one of them).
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
// The read step of a refresh (tests put their own here; null restores the default). The
// default is the engine's HTTP vehicle: a 2xx answer is the content; with ETag support on, the
// entity tag of each answer is kept in the cache file with the content's hash, and a later read
// whose old hash matches sends it as If-None-Match, so a 304 means unchanged.
void SetContentReader(ContentReader r);

}  // namespace lunvo::component::updater
