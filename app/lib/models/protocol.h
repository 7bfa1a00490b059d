#pragma once
// Records of the line protocol between the application and LunvoCore.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/enums.h"
#include "common/json.h"
#include "models/common.h"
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

// Records of an in-process core bridge (a build that links the core into the application
// instead of starting it). The desktop core never sends or reads them.

// A call from the in-process core to the application.
struct InvokeMessage {
  InvokeMessageType type = InvokeMessageType::protect;
  Json data;
  static Result<InvokeMessage> fromJson(const Json& j);
  Json toJson() const;
  friend bool operator==(const InvokeMessage&, const InvokeMessage&) = default;
};

// Data of "protect": a socket to keep out of the VPN; answered with "setFdMap" and the id.
struct Fd {
  std::string id;
  std::int64_t value = 0;
  static Result<Fd> fromJson(const Json& j);
  Json toJson() const;
  friend bool operator==(const Fd&, const Fd&) = default;
};

// Data of "process": a connection whose owning package is asked for.
struct ProcessData {
  std::string id;
  Metadata metadata;
  static Result<ProcessData> fromJson(const Json& j);
  Json toJson() const;
  friend bool operator==(const ProcessData&, const ProcessData&) = default;
};

// The answer sent with "setProcessMap": the package name, empty when none was found.
struct ProcessMapItem {
  std::string id;
  std::string value;
  static Result<ProcessMapItem> fromJson(const Json& j);
  Json toJson() const;
  friend bool operator==(const ProcessMapItem&, const ProcessMapItem&) = default;
};

// The result of "getAndroidVpnOptions". Every key but "accessControl" and "routeAddress" is
// required.
struct AndroidVpnOptions {
  bool enable = false;
  std::int64_t port = 0;
  std::optional<AccessControl> accessControl;
  bool allowBypass = false;
  bool systemProxy = false;
  std::vector<std::string> bypassDomain;
  std::string ipv4Address;
  std::string ipv6Address;
  std::vector<std::string> routeAddress;
  std::string dnsServerAddress;
  static Result<AndroidVpnOptions> fromJson(const Json& j);
  Json toJson() const;
  friend bool operator==(const AndroidVpnOptions&, const AndroidVpnOptions&) = default;
};

}  // namespace lunvo::app
