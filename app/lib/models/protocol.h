#pragma once
// Records of the line protocol between the application and LunvoCore.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/enums.h"
#include "common/json.h"
#include "models/config.h"
#include "models/profile.h"
#include "models/tarvo_config.h"

namespace lunvo::app {

struct Action {
  ActionMethod method = ActionMethod::message;
  Json data;
  Json defaultValue;
  std::string id;
  Json toJson() const;
};

struct ActionResult {
  ActionMethod method = ActionMethod::message;
  Json data;
  std::optional<std::string> id;
  static Result<ActionResult> fromJson(const Json& j);
  // Takes the data out of j instead of copying it (the hot path of pushed lines).
  static Result<ActionResult> fromJson(Json&& j);
  Json toJson() const;
};

struct AppMessage {
  AppMessageType type = AppMessageType::log;
  Json data;
  static Result<AppMessage> fromJson(const Json& j);
  static Result<AppMessage> fromJson(Json&& j);
  Json toJson() const;
};

struct ConfigExtendedParams {
  bool isPatch = false;
  StringMap selectedMap;
  bool overrideDns = false;
  std::optional<std::string> testUrl;
  Json toJson() const;
  friend bool operator==(const ConfigExtendedParams&, const ConfigExtendedParams&) = default;
};

struct UpdateConfigParams {
  std::string profileId;
  TarvoConfig config;
  ConfigExtendedParams params;
  Json toJson() const;
  friend bool operator==(const UpdateConfigParams&, const UpdateConfigParams&) = default;
};

struct ChangeProxyParams {
  std::string groupName;
  std::string proxyName;
  Json toJson() const;
  friend bool operator==(const ChangeProxyParams&, const ChangeProxyParams&) = default;
};

struct UpdateGeoDataParams {
  std::string geoType;
  std::string geoName;
  Json toJson() const;
  friend bool operator==(const UpdateGeoDataParams&, const UpdateGeoDataParams&) = default;
};

struct CoreState {
  VpnProps vpnProps;
  bool onlyStatisticsProxy = false;
  std::string currentProfileName;
  std::vector<std::string> bypassDomain;
  Json toJson() const;
  friend bool operator==(const CoreState&, const CoreState&) = default;
};

struct Delay {
  std::string name;
  std::string url;
  std::optional<std::int64_t> value;
  static Result<Delay> fromJson(const Json& j);
  Json toJson() const;
  friend bool operator==(const Delay&, const Delay&) = default;
};

struct ExternalProvider {
  std::string name;
  std::string type;
  std::optional<std::string> path;
  std::int64_t count = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool isUpdating = false;
  std::string vehicleType;
  DateTime updateAt;
  static Result<ExternalProvider> fromJson(const Json& j);
  Json toJson() const;
  friend bool operator==(const ExternalProvider&, const ExternalProvider&) = default;
};

}  // namespace lunvo::app
