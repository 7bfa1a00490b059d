/*
 * Declares the configuration as a tree of plain value structs, with Config at the root and one
 * struct for each section. Member initialisers are the defaults for a new configuration and mostly
 * also the fallbacks when a stored value is absent. Loading starts at Config::compatibleFromJson
 * and saving at Config::toJson; both need a SecretBox, and it has to be able to undo what an
 * earlier one protected. Equality is memberwise throughout, so two configurations can be compared
 * as a whole.
 */
#pragma once
// The persisted application configuration, stored as one JSON text under the preference key
// "config".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/enums.h"
#include "common/json.h"
#include "models/common.h"
#include "models/profile.h"
#include "models/tarvo_config.h"

namespace lunvo::app {

// Protects secrets written into the configuration (the WebDAV password).
class SecretBox {
public:
  virtual ~SecretBox() = default;
  // The result must be something that unprotect recognises and reverses. If it does not,
  // Config::fromJson takes the protected text itself as the password, and the next save protects
  // it a second time.
  virtual std::string protect(const std::string& plain) const = 0;
  // Nothing when the text was not protected by this box (an older plain value).
  virtual std::optional<std::string> unprotect(const std::string& stored) const = 0;
};

// Has to be declared ahead of AppSettingProps, whose member initialiser calls it.
std::vector<DashboardWidget> defaultDashboardWidgets();
std::vector<DashboardWidget> dashboardWidgetsSafeFormJson(const Json* j);
std::vector<std::string> defaultBypassDomain();
inline constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";

// A new field joins the comparison by itself, but it must be added by hand to fromJsonOrThrow and
// toJson, or its value is lost on restart. The same goes for the other sections.
struct AppSettingProps {
  std::optional<std::string> locale;
  std::vector<DashboardWidget> dashboardWidgets = defaultDashboardWidgets();
  bool onlyStatisticsProxy = false;
  bool autoLaunch = false;
  bool silentLaunch = false;
  bool autoRun = false;
  bool openLogs = false;
  bool closeConnections = true;
  std::string testUrl = kDefaultTestUrl;
  bool isAnimateToPage = true;
  bool autoCheckUpdate = true;
  bool showLabel = false;
  bool disclaimerAccepted = true;
  bool minimizeOnExit = true;
  bool hidden = false;

  static AppSettingProps fromJsonOrThrow(const Json& j);
  // Takes a pointer so that a missing section can be passed as null.
  static AppSettingProps safeFromJson(const Json* j);
  Json toJson() const;
  friend bool operator==(const AppSettingProps&, const AppSettingProps&) = default;
};

struct NetworkProps {
  bool systemProxy = true;
  std::vector<std::string> bypassDomain = defaultBypassDomain();
  RouteMode routeMode = RouteMode::bypassPrivate;
  static NetworkProps fromJsonOrThrow(const Json& j);
  Json toJson() const;
  friend bool operator==(const NetworkProps&, const NetworkProps&) = default;
};

struct AccessControl {
  bool enable = false;
  AccessControlMode mode = AccessControlMode::rejectSelected;
  // Both lists are read and written whatever the mode, so switching modes does not lose the other
  // selection.
  std::vector<std::string> acceptList;
  std::vector<std::string> rejectList;
  AccessSortType sort = AccessSortType::none;
  bool isFilterSystemApp = true;
  static AccessControl fromJsonOrThrow(const Json& j);
  Json toJson() const;
  friend bool operator==(const AccessControl&, const AccessControl&) = default;
};

struct VpnProps {
  bool enable = true;
  bool systemProxy = true;
  bool ipv6 = true;
  bool allowBypass = true;
  AccessControl accessControl;
  static VpnProps fromJsonOrThrow(const Json& j);
  Json toJson() const;
  friend bool operator==(const VpnProps&, const VpnProps&) = default;
};

struct ThemeProps {
  std::optional<std::int64_t> primaryColor;
  // Applies to a theme object that lacks the mode; a configuration with no theme at all starts
  // from defaultThemeProps, which is light.
  ThemeMode themeMode = ThemeMode::system;
  bool pureBlack = false;
  static ThemeProps fromJsonOrThrow(const Json& j);
  // defaultThemeProps for null and whenever the object cannot be read.
  static ThemeProps safeFromJson(const Json* j);
  Json toJson() const;
  friend bool operator==(const ThemeProps&, const ThemeProps&) = default;
};
const ThemeProps& defaultThemeProps();

struct ProxiesStyle {
  ProxiesType type = ProxiesType::tab;
  ProxiesSortType sortType = ProxiesSortType::none;
  ProxiesLayout layout = ProxiesLayout::standard;
  ProxiesIconStyle iconStyle = ProxiesIconStyle::standard;
  ProxyCardType cardType = ProxyCardType::expand;
  StringMap iconMap;
  static ProxiesStyle fromJsonOrThrow(const Json& j);
  Json toJson() const;
  friend bool operator==(const ProxiesStyle&, const ProxiesStyle&) = default;
};

struct WindowProps {
  double width = 900;
  double height = 600;
  std::optional<double> top;
  std::optional<double> left;
  static WindowProps fromJsonOrThrow(const Json& j);
  Json toJson() const;
  friend bool operator==(const WindowProps&, const WindowProps&) = default;
};

// The box is passed in for each call and not kept, so a Config can be copied and compared freely.
// In memory the WebDAV password is plain text.
struct Config {
  AppSettingProps appSetting;
  std::vector<Profile> profiles;
  std::vector<HotKeyAction> hotKeyActions;
  std::optional<std::string> currentProfileId;
  bool overrideDns = false;
  std::optional<DAV> dav;
  NetworkProps networkProps;
  VpnProps vpnProps;
  // Set explicitly because a plain ThemeProps has no colour and follows the system mode.
  ThemeProps themeProps = defaultThemeProps();
  ProxiesStyle proxiesStyle;
  WindowProps windowProps;
  TarvoConfig patchTarvoConfig;

  // Reads a stored configuration: the compatibility step of the older layout, then fromJson.
  static Result<Config> compatibleFromJson(const Json& j, const SecretBox& box);
  // Expects the current layout: access control settings at the top level are ignored here, so
  // stored text should go through compatibleFromJson.
  static Result<Config> fromJson(const Json& j, const SecretBox& box);
  Json toJson(const SecretBox& box) const;
  const Profile* currentProfile() const;
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace lunvo::app
