#pragma once
// A subscription profile: its URL, the local copy's metadata and the user's choices in it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/json.h"

namespace lunvo::app {

struct SubscriptionInfo {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;

  // Parses the "subscription-userinfo" header ("upload=1; download=2; total=3; expire=4").
  static SubscriptionInfo formHString(const std::optional<std::string>& header);
  static SubscriptionInfo fromJsonOrThrow(const Json& j);
  // The core writes the same record with capitalised keys.
  static SubscriptionInfo fromCoreJsonOrThrow(const Json& j);
  Json toJson() const;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

struct Profile {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> currentGroupName;
  std::string url;
  std::optional<DateTime> lastUpdateDate;
  std::int64_t autoUpdateDurationMicros = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  StringMap selectedMap;
  std::vector<std::string> unfoldSet;  // a set kept in insertion order
  bool isUpdating = false;             // never stored

  static Profile normal(const std::string& url, DateTime now);
  static Profile fromJsonOrThrow(const Json& j);
  static Result<Profile> fromJson(const Json& j);
  Json toJson() const;
  // Equality leaves out isUpdating; the unfold set compares by content.
  friend bool operator==(const Profile& a, const Profile& b);
};

const Profile* getProfile(const std::vector<Profile>& profiles, std::string_view id);

}  // namespace lunvo::app
