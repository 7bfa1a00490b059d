#pragma once
// The geodata databases the resources page lists: what each row shows (the file's size and
// age, the download address kept in the core-settings patch) and what its two actions do to
// the patch and with the core's answer.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime.h"
#include "common/other.h"
#include "models/tarvo_config.h"

namespace lunvo::app::views {

struct GeoItem {
  std::string label;     // the row's title and the database type the core is asked for
  std::string key;       // the address's field in the patch's geodata addresses
  std::string fileName;  // the database file in the application's home folder
};

// The four databases, in the order the page lists them.
const std::vector<GeoItem>& geoItems();
const GeoItem* findGeoItem(std::string_view key);

// The address under the key, none for a key that is not one of the four.
std::optional<std::string> geoUrl(const GeoXUrl& urls, std::string_view key);
// The addresses with the one under the key replaced; the others kept.
GeoXUrl withGeoUrl(GeoXUrl urls, std::string_view key, const std::string& url);
// The built-in address for the key.
std::optional<std::string> defaultGeoUrl(std::string_view key);

// The file line: size as a traffic value, "  ·  ", then its age in the catalogue's words.
std::string geoFileLine(std::int64_t size, DateTime modified, DateTime now, const other::AgeWords& words);

// What the address dialog's answer does.
enum class GeoUrlEdit { keep, reject, store };
// Nothing answered or the same address again: keep. An address that is not http, https or ftp
// (lower-case scheme): reject ("Invalid url", the patch unchanged). Otherwise store.
GeoUrlEdit geoUrlEdit(const std::string& current, const std::optional<std::string>& answer);

// The core's answer to a download: its text is the failure; the empty text is success.
std::optional<std::string> geoSyncFailure(const std::string& reply);

}  // namespace lunvo::app::views
