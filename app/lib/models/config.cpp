/*
 * Converts the configuration and its sections between JSON and structs. Stored input enters
 * through compatibleFromJson, which first moves old access control settings into place and then
 * hands over to fromJson. The section readers throw on bad input, and a guard around the whole
 * read turns that into an error result, so a caller gets either a complete Config or none. Writing
 * goes the other way through the toJson functions, with the WebDAV password passing through the
 * SecretBox in both directions.
 */
#include "models/config.h"

namespace lunvo::app {

std::vector<DashboardWidget> defaultDashboardWidgets() {
  return {DashboardWidget::outboundMode, DashboardWidget::networkDetection,
          DashboardWidget::trafficUsage, DashboardWidget::tunButton};
}

// All or nothing: a null pointer, a value that is not a list, or a single unknown entry gives the
// full default set. For example ["tunButton", "x"] yields the four defaults, not just tunButton.
// An empty list is valid and stays empty, so a user can have no widgets.
std::vector<DashboardWidget> dashboardWidgetsSafeFormJson(const Json* j) {
  if (!j) { return defaultDashboardWidgets(); }
  if (!j->is_array()) { return defaultDashboardWidgets(); }
  std::vector<DashboardWidget> out;
  for (const auto& e : *j) {
    auto w = e.is_string() ? enumFromText<DashboardWidget>(e.get<std::string>()) : std::nullopt;
    if (!w) { return defaultDashboardWidgets(); }
    out.push_back(*w);
  }
  return out;
}

std::vector<std::string> defaultBypassDomain() {
  return {"*zhihu.com", "*zhimg.com", "*jd.com", "100ime-iat-api.xfyun.cn", "*360buyimg.com",
          "localhost", "*.local", "127.*", "10.*", "172.16.*", "172.17.*", "172.18.*",
          "172.19.*", "172.2*", "172.30.*", "172.31.*", "192.168.*"};
}

AppSettingProps AppSettingProps::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "appSetting");
  // d is never changed and only supplies the fallbacks, so the default values live in one place,
  // the member initialisers in the header. The other section readers that declare a d follow the
  // same pattern.
  AppSettingProps d, a;
  a.locale = json::readOptString(j, "locale");
  // Unlike the reads around it, this one replaces unusable content with the defaults instead of
  // throwing.
  a.dashboardWidgets = dashboardWidgetsSafeFormJson(json::member(j, "dashboardWidgets"));
  a.onlyStatisticsProxy = json::readBool(j, "onlyStatisticsProxy", d.onlyStatisticsProxy);
  a.autoLaunch = json::readBool(j, "autoLaunch", d.autoLaunch);
  a.silentLaunch = json::readBool(j, "silentLaunch", d.silentLaunch);
  a.autoRun = json::readBool(j, "autoRun", d.autoRun);
  a.openLogs = json::readBool(j, "openLogs", d.openLogs);
  a.closeConnections = json::readBool(j, "closeConnections", d.closeConnections);
  a.testUrl = json::readString(j, "testUrl", d.testUrl);
  a.isAnimateToPage = json::readBool(j, "isAnimateToPage", d.isAnimateToPage);
  a.autoCheckUpdate = json::readBool(j, "autoCheckUpdate", d.autoCheckUpdate);
  a.showLabel = json::readBool(j, "showLabel", d.showLabel);
  a.disclaimerAccepted = json::readBool(j, "disclaimerAccepted", d.disclaimerAccepted);
  a.minimizeOnExit = json::readBool(j, "minimizeOnExit", d.minimizeOnExit);
  a.hidden = json::readBool(j, "hidden", d.hidden);
  return a;
}

// Only a null pointer leads to the defaults. A section that is present but malformed still throws,
// which makes Config::fromJson fail as a whole; ThemeProps::safeFromJson is more lenient.
AppSettingProps AppSettingProps::safeFromJson(const Json* j) {
  return j ? fromJsonOrThrow(*j) : AppSettingProps{};
}

Json AppSettingProps::toJson() const {
  Json j = Json::object();
  j["locale"] = json::fromOpt(locale);
  Json widgets = Json::array();
  // Widgets are stored by name, the form that enumFromText turns back when reading, so renaming an
  // enum text makes stored lists fall back to the defaults.
  for (auto w : dashboardWidgets) { widgets.push_back(enumText(w)); }
  j["dashboardWidgets"] = std::move(widgets);
  j["onlyStatisticsProxy"] = onlyStatisticsProxy;
  j["autoLaunch"] = autoLaunch;
  j["silentLaunch"] = silentLaunch;
  j["autoRun"] = autoRun;
  j["openLogs"] = openLogs;
  j["closeConnections"] = closeConnections;
  j["testUrl"] = testUrl;
  j["isAnimateToPage"] = isAnimateToPage;
  j["autoCheckUpdate"] = autoCheckUpdate;
  j["showLabel"] = showLabel;
  j["disclaimerAccepted"] = disclaimerAccepted;
  j["minimizeOnExit"] = minimizeOnExit;
  j["hidden"] = hidden;
  return j;
}

// The key names here and in toJson must stay in step, since a value written under another name
// would be replaced by its default at the next load.
NetworkProps NetworkProps::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "networkProps");
  NetworkProps d, n;
  n.systemProxy = json::readBool(j, "systemProxy", d.systemProxy);
  n.bypassDomain = json::readStringList(j, "bypassDomain", d.bypassDomain);
  n.routeMode = json::readEnum(j, "routeMode", d.routeMode);
  return n;
}

Json NetworkProps::toJson() const {
  Json j = Json::object();
  j["systemProxy"] = systemProxy;
  j["bypassDomain"] = json::fromList(bypassDomain);
  j["routeMode"] = enumText(routeMode);
  return j;
}

AccessControl AccessControl::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "accessControl");
  AccessControl d, a;
  a.enable = json::readBool(j, "enable", d.enable);
  a.mode = json::readEnum(j, "mode", d.mode);
  a.acceptList = json::readStringList(j, "acceptList", d.acceptList);
  a.rejectList = json::readStringList(j, "rejectList", d.rejectList);
  a.sort = json::readEnum(j, "sort", d.sort);
  a.isFilterSystemApp = json::readBool(j, "isFilterSystemApp", d.isFilterSystemApp);
  return a;
}

Json AccessControl::toJson() const {
  Json j = Json::object();
  j["enable"] = enable;
  j["mode"] = enumText(mode);
  j["acceptList"] = json::fromList(acceptList);
  j["rejectList"] = json::fromList(rejectList);
  j["sort"] = enumText(sort);
  j["isFilterSystemApp"] = isFilterSystemApp;
  return j;
}

VpnProps VpnProps::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "vpnProps");
  VpnProps d, v;
  v.enable = json::readBool(j, "enable", d.enable);
  v.systemProxy = json::readBool(j, "systemProxy", d.systemProxy);
  v.ipv6 = json::readBool(j, "ipv6", d.ipv6);
  v.allowBypass = json::readBool(j, "allowBypass", d.allowBypass);
  // Without this member the default AccessControl stays in place; one that is present is read
  // strictly, and its error leaves through this reader too.
  if (const Json* a = json::member(j, "accessControl")) { v.accessControl = AccessControl::fromJsonOrThrow(*a); }
  return v;
}

Json VpnProps::toJson() const {
  Json j = Json::object();
  j["enable"] = enable;
  j["systemProxy"] = systemProxy;
  j["ipv6"] = ipv6;
  j["allowBypass"] = allowBypass;
  j["accessControl"] = accessControl.toJson();
  return j;
}

const ThemeProps& defaultThemeProps() {
  // Built once at first use, which the language makes thread-safe, so the reference stays valid
  // and does not depend on the initialisation order of other globals. The value is above the
  // signed 32-bit maximum (it is 4278430196), hence the 64-bit literal.
  static const ThemeProps props{0xFF03A9F4LL, ThemeMode::light, false};
  return props;
}

ThemeProps ThemeProps::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "themeProps");
  // The fallbacks are those of a plain ThemeProps, not of defaultThemeProps: an empty object gives
  // no colour and the system mode, whereas a missing section gives the light mode with a colour.
  ThemeProps t;
  t.primaryColor = json::readOptInt(j, "primaryColor");
  t.themeMode = json::readEnum(j, "themeMode", ThemeMode::system);
  t.pureBlack = json::readBool(j, "pureBlack", false);
  return t;
}

ThemeProps ThemeProps::safeFromJson(const Json* j) {
  if (!j) { return defaultThemeProps(); }
  // The guard keeps a damaged theme from failing the entire configuration; the theme is reset and
  // the other sections are still read.
  auto r = json::guard([&] { return fromJsonOrThrow(*j); });
  return r ? *r : defaultThemeProps();
}

Json ThemeProps::toJson() const {
  Json j = Json::object();
  j["primaryColor"] = json::fromOpt(primaryColor);
  j["themeMode"] = enumText(themeMode);
  j["pureBlack"] = pureBlack;
  return j;
}

ProxiesStyle ProxiesStyle::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "proxiesStyle");
  ProxiesStyle d, p;
  p.type = json::readEnum(j, "type", d.type);
  p.sortType = json::readEnum(j, "sortType", d.sortType);
  p.layout = json::readEnum(j, "layout", d.layout);
  p.iconStyle = json::readEnum(j, "iconStyle", d.iconStyle);
  p.cardType = json::readEnum(j, "cardType", d.cardType);
  p.iconMap = json::readStringMap(j, "iconMap", d.iconMap);
  return p;
}

Json ProxiesStyle::toJson() const {
  Json j = Json::object();
  j["type"] = enumText(type);
  j["sortType"] = enumText(sortType);
  j["layout"] = enumText(layout);
  j["iconStyle"] = enumText(iconStyle);
  j["cardType"] = enumText(cardType);
  j["iconMap"] = json::fromMap(iconMap);
  return j;
}

WindowProps WindowProps::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "windowProps");
  WindowProps d, w;
  w.width = json::readReal(j, "width", d.width);
  w.height = json::readReal(j, "height", d.height);
  // Position has no fallback: an absent top or left stays empty, so "never placed" remains
  // distinct from a position of 0.
  w.top = json::readOptReal(j, "top");
  w.left = json::readOptReal(j, "left");
  return w;
}

Json WindowProps::toJson() const {
  Json j = Json::object();
  j["width"] = width;
  j["height"] = height;
  j["top"] = json::fromOpt(top);
  j["left"] = json::fromOpt(left);
  return j;
}

namespace {

// The older layout kept access control at the top level.
Json compatibilityStep(const Json& in) {
  // Edits are made on a copy, so that every early return and the catch can hand back the input
  // unchanged.
  Json j = in;
  try {
    const Json* ac = json::member(j, "accessControl");
    if (!ac) { return in; }
    Json access = *ac;
    if (!access.is_object()) { return in; }
    auto it = j.find("isAccessControl");
    // The old layout held the on/off flag beside the object, not in it. It overwrites any "enable"
    // already there, and a missing flag is written as null.
    access["enable"] = it == j.end() ? Json(nullptr) : *it;
    // Without a vpnProps object nothing is moved. With one, {"accessControl": {...},
    // "isAccessControl": true, "vpnProps": {}} ends up with vpnProps.accessControl.enable set to
    // true, replacing any nested accessControl. The old top-level members remain, but fromJson
    // does not look at them.
    if (const Json* vpn = json::member(j, "vpnProps"); vpn && vpn->is_object()) {
      j["vpnProps"]["accessControl"] = std::move(access);
    }
    return j;
  } catch (const std::exception&) {
    return in;
  }
}

}  // namespace

Result<Config> Config::fromJson(const Json& j, const SecretBox& box) {
  // Everything below may throw; the guard turns it into the error result, and the partly filled c
  // is discarded.
  return json::guard([&] {
    json::requireObject(j, "config");
    Config c;
    c.appSetting = AppSettingProps::safeFromJson(json::member(j, "appSetting"));
    if (const Json* p = json::member(j, "profiles")) {
      if (!p->is_array()) { throw JsonError("profiles: expected a list"); }
      // One unreadable profile fails the whole load instead of being skipped, so a later save
      // cannot silently drop it. Order and duplicates are kept as stored.
      for (const auto& e : *p) { c.profiles.push_back(Profile::fromJsonOrThrow(e)); }
    }
    if (const Json* h = json::member(j, "hotKeyActions")) {
      if (!h->is_array()) { throw JsonError("hotKeyActions: expected a list"); }
      for (const auto& e : *h) { c.hotKeyActions.push_back(HotKeyAction::fromJsonOrThrow(e)); }
    }
    // The id is not compared with the profiles just read, so it may name one that does not exist.
    c.currentProfileId = json::readOptString(j, "currentProfileId");
    c.overrideDns = json::readBool(j, "overrideDns", false);
    if (const Json* d = json::member(j, "dav")) {
      DAV dav = DAV::fromJsonOrThrow(*d);
      // A value that does not unprotect was written by an older store: use it as it is, it is
      // protected at the next save.
      if (auto plain = box.unprotect(dav.password)) { dav.password = *plain; }
      c.dav = std::move(dav);
    }
    // For this and the other optional sections, absence keeps the defaults of Config, while
    // malformed content is an error.
    if (const Json* n = json::member(j, "networkProps")) { c.networkProps = NetworkProps::fromJsonOrThrow(*n); }
    if (const Json* v = json::member(j, "vpnProps")) { c.vpnProps = VpnProps::fromJsonOrThrow(*v); }
    c.themeProps = ThemeProps::safeFromJson(json::member(j, "themeProps"));
    if (const Json* p = json::member(j, "proxiesStyle")) { c.proxiesStyle = ProxiesStyle::fromJsonOrThrow(*p); }
    if (const Json* w = json::member(j, "windowProps")) { c.windowProps = WindowProps::fromJsonOrThrow(*w); }
    if (const Json* t = json::member(j, "patchTarvoConfig")) { c.patchTarvoConfig = TarvoConfig::fromJsonOrThrow(*t); }
    return c;
  });
}

Result<Config> Config::compatibleFromJson(const Json& j, const SecretBox& box) {
  // Refused before the compatibility step, which relies on member lookups, and returned directly
  // because no guard is active yet.
  if (!j.is_object()) { return std::unexpected(std::string("config: expected an object")); }
  return fromJson(compatibilityStep(j), box);
}

Json Config::toJson(const SecretBox& box) const {
  Json j = Json::object();
  j["appSetting"] = appSetting.toJson();
  Json ps = Json::array();
  for (const auto& p : profiles) { ps.push_back(p.toJson()); }
  j["profiles"] = std::move(ps);
  Json hs = Json::array();
  for (const auto& h : hotKeyActions) { hs.push_back(h.toJson()); }
  j["hotKeyActions"] = std::move(hs);
  j["currentProfileId"] = json::fromOpt(currentProfileId);
  j["overrideDns"] = overrideDns;
  if (dav) {
    Json d = dav->toJson();
    // Replaces whatever DAV::toJson put under "password" and must happen before d is moved into
    // the result, or the plain password would be stored.
    d["password"] = box.protect(dav->password);
    j["dav"] = std::move(d);
  } else {
    j["dav"] = nullptr;
  }
  j["networkProps"] = networkProps.toJson();
  j["vpnProps"] = vpnProps.toJson();
  j["themeProps"] = themeProps.toJson();
  j["proxiesStyle"] = proxiesStyle.toJson();
  j["windowProps"] = windowProps.toJson();
  j["patchTarvoConfig"] = patchTarvoConfig.toJson();
  return j;
}

const Profile* Config::currentProfile() const {
  // Without a chosen id there is nothing to look up, so callers must be ready for nullptr.
  if (!currentProfileId) { return nullptr; }
  return getProfile(profiles, *currentProfileId);
}

}  // namespace lunvo::app
