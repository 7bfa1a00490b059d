/*
 * Holds the fixed list of geodata databases and the decisions behind their rows on the page.
 * Addresses are read and replaced through field, which turns a key into a member of GeoXUrl; the
 * remaining functions format the file line and judge the dialog's answer and the core's reply.
 * Nothing here changes the caller's data: results are returned as new values.
 */
#include "views/geo_resources.h"

#include "models/common.h"

namespace lunvo::app::views {
namespace {

// The pointer leads into the urls passed in and is valid only as long as they are. Keys are
// case-sensitive; an unknown one gives null.
std::string* field(GeoXUrl& urls, std::string_view key) {
  if (key == "geoip") return &urls.geoip;
  if (key == "geosite") return &urls.geosite;
  if (key == "mmdb") return &urls.mmdb;
  if (key == "asn") return &urls.asn;
  return nullptr;
}

}  // namespace

const std::vector<GeoItem>& geoItems() {
  static const std::vector<GeoItem> items{{"GeoIp", "geoip", "GeoIP.dat"},
                                          {"GeoSite", "geosite", "GeoSite.dat"},
                                          {"MMDB", "mmdb", "geoip.ulvidb"},
                                          {"ASN", "asn", "ASN.mmdb"}};
  return items;
}

const GeoItem* findGeoItem(std::string_view key) {
  for (const GeoItem& item : geoItems()) {
    if (item.key == key) return &item;
  }
  return nullptr;
}

std::optional<std::string> geoUrl(const GeoXUrl& urls, std::string_view key) {
  // field needs a mutable object, so it works on a copy; the string is returned by value and does
  // not depend on it.
  GeoXUrl copy = urls;
  const std::string* f = field(copy, key);
  if (!f) return std::nullopt;
  return *f;
}

GeoXUrl withGeoUrl(GeoXUrl urls, std::string_view key, const std::string& url) {
  // An unknown key leaves the addresses as they came.
  if (std::string* f = field(urls, key)) *f = url;
  return urls;
}

std::optional<std::string> defaultGeoUrl(std::string_view key) { return geoUrl(GeoXUrl{}, key); }

std::string geoFileLine(std::int64_t size, DateTime modified, DateTime now, const other::AgeWords& words) {
  return TrafficValue{size}.show() + "  ·  " + other::lastUpdateTimeDesc(modified, now, words);
}

GeoUrlEdit geoUrlEdit(const std::string& current, const std::optional<std::string>& answer) {
  // The comparison comes before the URL check, so confirming an unchanged address is never
  // rejected, whatever it looks like.
  if (!answer || *answer == current) return GeoUrlEdit::keep;
  return other::isUrl(*answer) ? GeoUrlEdit::store : GeoUrlEdit::reject;
}

std::optional<std::string> geoSyncFailure(const std::string& reply) {
  if (reply.empty()) return std::nullopt;
  return reply;
}

}  // namespace lunvo::app::views
