/*
 * Builds, reads, writes and compares subscription profiles and the usage record a profile can
 * carry. The OrThrow readers signal bad input with an exception so that they can be nested:
 * Profile::fromJsonOrThrow calls the one of SubscriptionInfo, and Profile::fromJson wraps the
 * whole chain in json::guard to return a Result. The header parser works differently: it rejects
 * nothing and leaves 0 for what it cannot read.
 */
#include "models/profile.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace lunvo::app {
namespace {
std::string trimBlanks(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) { return {}; }
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

// Cuts the header at semicolons, collects the key=value parts, then looks up the four known keys.
// A missing header, a missing key and an unreadable number all give 0.
SubscriptionInfo SubscriptionInfo::formHString(const std::optional<std::string>& header) {
  SubscriptionInfo info;
  if (!header) { return info; }
  std::string_view rest = *header;
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> parts;
  for (;;) {
    auto semi = rest.find(';');
    // Blanks are trimmed only around the whole part, so "upload = 5" yields a key with a blank at
    // its end, which matches none of the known keys.
    std::string part = trimBlanks(rest.substr(0, semi));
    auto eq = part.find('=');
    if (eq != std::string::npos) {
      std::string key = part.substr(0, eq);
      std::string_view after = std::string_view(part).substr(eq + 1);
      // Ends the value at a second equals sign: "upload=7=8" gives "7".
      std::string_view value = after.substr(0, after.find('='));
      std::int64_t v = 0;
      std::optional<std::int64_t> parsed;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // The number must fill the whole value. "12a" parses as 12 but stops before the end, so it
      // counts as unreadable.
      if (!value.empty() && ec == std::errc() && p == value.data() + value.size()) { parsed = v; }
      parts.emplace_back(key, parsed);
    }
    if (semi == std::string_view::npos) { break; }
    rest = rest.substr(semi + 1);
  }
  // The last part with the key decides, even when it is unreadable: "upload=1;upload=x" gives 0,
  // not 1.
  auto last = [&](std::string_view key) -> std::int64_t {
    std::optional<std::int64_t> out;
    bool seen = false;
    for (const auto& [k, v] : parts) {
      if (k == key) {
        out = v;
        seen = true;
      }
    }
    return seen && out ? *out : 0;
  };
  info.upload = last("upload");
  info.download = last("download");
  info.total = last("total");
  info.expire = last("expire");
  return info;
}

SubscriptionInfo SubscriptionInfo::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "subscriptionInfo");
  return SubscriptionInfo{json::readInt(j, "upload", 0), json::readInt(j, "download", 0),
                          json::readInt(j, "total", 0), json::readInt(j, "expire", 0)};
}

SubscriptionInfo SubscriptionInfo::fromCoreJsonOrThrow(const Json& j) {
  json::requireObject(j, "subscription-info");
  return SubscriptionInfo{json::readInt(j, "Upload", 0), json::readInt(j, "Download", 0),
                          json::readInt(j, "Total", 0), json::readInt(j, "Expire", 0)};
}

Json SubscriptionInfo::toJson() const {
  Json j = Json::object();
  j["upload"] = upload;
  j["download"] = download;
  j["total"] = total;
  j["expire"] = expire;
  return j;
}

Profile Profile::normal(const std::string& url, DateTime now) {
  Profile p;
  // DateTime counts microseconds, so dividing by 1000 gives milliseconds: 1700000000123456 becomes
  // "1700000000123".
  p.id = std::to_string(now.time_since_epoch().count() / 1000);
  p.url = url;
  p.autoUpdateDurationMicros = 86400LL * 1000000LL;
  p.autoUpdate = true;
  return p;
}

Profile Profile::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "Profile");
  Profile p;
  p.id = json::requireString(j, "id");
  p.label = json::readOptString(j, "label");
  p.currentGroupName = json::readOptString(j, "currentGroupName");
  p.url = json::readString(j, "url", "");
  // An absent date stays unset, but a text that is not a date fails the read.
  if (auto text = json::readOptString(j, "lastUpdateDate")) {
    auto t = parseIso(*text);
    if (!t) { throw JsonError("lastUpdateDate: invalid date-time \"" + *text + "\""); }
    p.lastUpdateDate = *t;
  }
  p.autoUpdateDurationMicros = json::requireInt(j, "autoUpdateDuration");
  if (const Json* s = json::member(j, "subscriptionInfo")) { p.subscriptionInfo = SubscriptionInfo::fromJsonOrThrow(*s); }
  p.autoUpdate = json::readBool(j, "autoUpdate", true);
  p.selectedMap = json::readStringMap(j, "selectedMap", {});
  // Keeps the first of equal names and with it the order: a, b, a becomes a, b.
  for (auto& name : json::readStringList(j, "unfoldSet", {})) {
    if (std::find(p.unfoldSet.begin(), p.unfoldSet.end(), name) == p.unfoldSet.end()) {
      p.unfoldSet.push_back(std::move(name));
    }
  }
  return p;
}

Result<Profile> Profile::fromJson(const Json& j) {
  return json::guard([&] { return fromJsonOrThrow(j); });
}

Json Profile::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["label"] = json::fromOpt(label);
  j["currentGroupName"] = json::fromOpt(currentGroupName);
  j["url"] = url;
  j["lastUpdateDate"] = lastUpdateDate ? Json(isoLocal(*lastUpdateDate)) : Json(nullptr);
  j["autoUpdateDuration"] = autoUpdateDurationMicros;
  j["subscriptionInfo"] = subscriptionInfo ? subscriptionInfo->toJson() : Json(nullptr);
  j["autoUpdate"] = autoUpdate;
  j["selectedMap"] = json::fromMap(selectedMap);
  j["unfoldSet"] = json::fromList(unfoldSet);
  return j;
}

// A field added to Profile must be added here by hand, unlike in SubscriptionInfo, whose
// comparison is defaulted.
bool operator==(const Profile& a, const Profile& b) {
  return a.id == b.id && a.label == b.label && a.currentGroupName == b.currentGroupName &&
         a.url == b.url && a.lastUpdateDate == b.lastUpdateDate &&
         a.autoUpdateDurationMicros == b.autoUpdateDurationMicros &&
         a.subscriptionInfo == b.subscriptionInfo && a.autoUpdate == b.autoUpdate &&
         a.selectedMap == b.selectedMap &&
         std::set<std::string>(a.unfoldSet.begin(), a.unfoldSet.end()) ==
             std::set<std::string>(b.unfoldSet.begin(), b.unfoldSet.end());
}

// Returns a pointer into profiles, so it holds only while the vector lives and its elements are
// not moved or removed. With a repeated id the first one is found, and with no match the result is
// null.
const Profile* getProfile(const std::vector<Profile>& profiles, std::string_view id) {
  for (const auto& p : profiles) {
    if (p.id == id) { return &p; }
  }
  return nullptr;
}

}  // namespace lunvo::app
