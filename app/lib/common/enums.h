/*
 * Pairs each enum with a compile-time table of strings and converts between the two by position. A
 * macro call after each enum specialises EnumTraits, and the function templates near the end read
 * those tables: an enumerator's index picks its string, and a matching string's index is cast back
 * to the enumerator. Everything therefore depends on the strings standing in the same order as the
 * enumerators. A few functions for group types and dashboard cards are declared last and defined
 * in enums.cpp.
 */
#pragma once
// The application's enumerations. Each has a position, a member name and, where it crosses a
// boundary (the stored configuration, the core-settings patch, the core protocol), a JSON text
// that may differ from the name ("fake-ip" for DnsMode::fakeIp).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunvo::app {

// Declared but not defined, so using the helpers on an enum that has no macro call fails to
// compile instead of giving a wrong text.
template <class E>
struct EnumTraits;

// For enums whose JSON text equals the member name. The array size is deduced from the strings,
// and nothing compares it with the enumerators, so a new enumerator needs its string added at the
// same place in the list.
#define LUNVO_APP_ENUM(E, ...)                                                        \
  template <>                                                                         \
  struct EnumTraits<E> {                                                              \
    static constexpr std::string_view type = #E;                                      \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__});     \
    static constexpr auto texts = names;                                              \
  };
// For enums whose JSON texts differ from their names. Both lists need one entry per enumerator in
// the same order, because a single index reads either of them.
#define LUNVO_APP_ENUM_TEXTS(E, NAMES, TEXTS)                                         \
  template <>                                                                         \
  struct EnumTraits<E> {                                                              \
    static constexpr std::string_view type = #E;                                      \
    static constexpr auto names = std::to_array<std::string_view>(NAMES);             \
    static constexpr auto texts = std::to_array<std::string_view>(TEXTS);             \
  };
// Carries a braced list through one macro argument. The parentheses of this call shield its
// commas; with bare braces the preprocessor would split the list into several arguments.
#define LUNVO_APP_LIST(...) {__VA_ARGS__}

// No enumeration here gives an enumerator an explicit value, so positions run 0, 1, 2 and so on.
// That is what lets an enumerator serve as a table index.
enum class Mode { rule, global, direct };
LUNVO_APP_ENUM(Mode, "rule", "global", "direct")
enum class LogLevel { debug, info, warning, error, silent };
LUNVO_APP_ENUM(LogLevel, "debug", "info", "warning", "error", "silent")
enum class TunStack { gvisor, system, mixed };
LUNVO_APP_ENUM(TunStack, "gvisor", "system", "mixed")
enum class DnsMode { normal, fakeIp, redirHost, hosts };
// Position 1 has the name "fakeIp" and the text "fake-ip": enumName gives the first, enumText the
// second, and enumFromText accepts only the second.
LUNVO_APP_ENUM_TEXTS(DnsMode, LUNVO_APP_LIST("normal", "fakeIp", "redirHost", "hosts"),
                     LUNVO_APP_LIST("normal", "fake-ip", "redir-host", "hosts"))
enum class ExternalControllerStatus { close, open };
// The texts are not the member names, so enumFromText does not accept "open" or "close";
// enumFromName does.
LUNVO_APP_ENUM_TEXTS(ExternalControllerStatus, LUNVO_APP_LIST("close", "open"),
                     LUNVO_APP_LIST("", "127.0.0.1:9090"))
enum class FindProcessMode { always, off };
LUNVO_APP_ENUM(FindProcessMode, "always", "off")
enum class GeodataLoader { standard, memconservative };
LUNVO_APP_ENUM(GeodataLoader, "standard", "memconservative")
enum class GroupType { Selector, URLTest, Fallback, LoadBalance, Relay };
// kProfileTypeTexts in enums.cpp is indexed by these positions too, so a change of order or a new
// type has to be made there as well.
LUNVO_APP_ENUM(GroupType, "Selector", "URLTest", "Fallback", "LoadBalance", "Relay")
enum class RouteMode { bypassPrivate, config };
LUNVO_APP_ENUM(RouteMode, "bypassPrivate", "config")
enum class AccessControlMode { acceptSelected, rejectSelected };
LUNVO_APP_ENUM(AccessControlMode, "acceptSelected", "rejectSelected")
enum class AccessSortType { none, name, time };
LUNVO_APP_ENUM(AccessSortType, "none", "name", "time")
enum class ProxiesSortType { none, delay, name };
LUNVO_APP_ENUM(ProxiesSortType, "none", "delay", "name")
enum class ProxiesType { tab, list };
LUNVO_APP_ENUM(ProxiesType, "tab", "list")
enum class ProxiesLayout { loose, standard, tight };
LUNVO_APP_ENUM(ProxiesLayout, "loose", "standard", "tight")
enum class ProxyCardType { expand, shrink, min };
LUNVO_APP_ENUM(ProxyCardType, "expand", "shrink", "min")
enum class ProxiesIconStyle { standard, none, icon };
// Here none is at position 1, while in ProxiesSortType it is at 0, so a value-initialised
// ProxiesIconStyle is standard and not none.
LUNVO_APP_ENUM(ProxiesIconStyle, "standard", "none", "icon")
enum class ThemeMode { system, light, dark };
LUNVO_APP_ENUM(ThemeMode, "system", "light", "dark")
enum class DashboardWidget {
  proxySelector, outboundMode, trafficUsage, networkDetection, systemProxyButton, intranetIp,
  memoryInfo, tunButton, campusNetwork
};
LUNVO_APP_ENUM(DashboardWidget, "proxySelector", "outboundMode", "trafficUsage", "networkDetection",
               "systemProxyButton", "intranetIp", "memoryInfo", "tunButton", "campusNetwork")
enum class HotAction { start, view, mode, proxy, tun };
LUNVO_APP_ENUM(HotAction, "start", "view", "mode", "proxy", "tun")
// The system-key modifier takes the name the hot-key layer of this desktop gives the Super key.
enum class KeyboardModifier { alt, capsLock, control, fn, meta, shift };
LUNVO_APP_ENUM(KeyboardModifier, "alt", "capsLock", "control", "fn", "meta", "shift")
enum class AppMessageType { log, delay, request, loaded };
LUNVO_APP_ENUM(AppMessageType, "log", "delay", "request", "loaded")
enum class InvokeMessageType { protect, process };
LUNVO_APP_ENUM(InvokeMessageType, "protect", "process")
enum class ActionMethod {
  // A method inserted in the middle shifts the position of all that follow. The tests pin the
  // count at 37, getProfile at 27 and setState at 30, so they fail on such a change.
  message, initTarvo, getIsInit, forceGc, shutdown, validateConfig, updateConfig, getProxies,
  changeProxy, getTraffic, getTotalTraffic, resetTraffic, asyncTestDelay, getConnections,
  closeConnections, closeConnection, getExternalProviders, getExternalProvider, updateGeoData,
  updateExternalProvider, sideLoadExternalProvider, startLog, stopLog, startListener,
  stopListener, getCountryCode, getMemory, getProfile, setFdMap, setProcessMap, setState,
  startTun, stopTun, getRunTime, updateDns, getAndroidVpnOptions, getCurrentProfileName
};
// Has to mirror the enumerators one for one: a string left out would make each later method go by
// its neighbour's name.
LUNVO_APP_ENUM(ActionMethod, "message", "initTarvo", "getIsInit", "forceGc", "shutdown",
               "validateConfig", "updateConfig", "getProxies", "changeProxy", "getTraffic",
               "getTotalTraffic", "resetTraffic", "asyncTestDelay", "getConnections",
               "closeConnections", "closeConnection", "getExternalProviders",
               "getExternalProvider", "updateGeoData", "updateExternalProvider",
               "sideLoadExternalProvider", "startLog", "stopLog", "startListener",
               "stopListener", "getCountryCode", "getMemory", "getProfile", "setFdMap",
               "setProcessMap", "setState", "startTun", "stopTun", "getRunTime", "updateDns",
               "getAndroidVpnOptions", "getCurrentProfileName")

enum class AuthorizeCode { none, success, error, unsupported };
// The tests fix none at 0 and unsupported at 3, so the order is part of what callers may rely on.
LUNVO_APP_ENUM(AuthorizeCode, "none", "success", "error", "unsupported")
enum class WindowsHelperServiceStatus { none, presence, running };
LUNVO_APP_ENUM(WindowsHelperServiceStatus, "none", "presence", "running")
enum class DebounceTag {
  updateTarvoConfig, updateGroups, addCheckIpNum, applyProfile, savePreferences, changeProxy,
  checkIp, updateDelay, autoLaunch, renderPause
};
LUNVO_APP_ENUM(DebounceTag, "updateTarvoConfig", "updateGroups", "addCheckIpNum", "applyProfile",
               "savePreferences", "changeProxy", "checkIp", "updateDelay", "autoLaunch",
               "renderPause")
enum class PageLabel { dashboard, requests, connections, logs, plans, profile, welfare, profiles, tools };
LUNVO_APP_ENUM(PageLabel, "dashboard", "requests", "connections", "logs", "plans", "profile",
               "welfare", "profiles", "tools")
enum class NavigationItemMode { mobile, desktop, more };
LUNVO_APP_ENUM(NavigationItemMode, "mobile", "desktop", "more")
enum class ViewMode { mobile, laptop, desktop };
LUNVO_APP_ENUM(ViewMode, "mobile", "laptop", "desktop")
enum class SupportPlatform { Windows, MacOS, Linux, Android };
LUNVO_APP_ENUM(SupportPlatform, "Windows", "MacOS", "Linux", "Android")
enum class TrafficUnit { B, KB, MB, GB, TB };
LUNVO_APP_ENUM(TrafficUnit, "B", "KB", "MB", "GB", "TB")
enum class ProfileType { file, url };
LUNVO_APP_ENUM(ProfileType, "file", "url")
enum class ChipType { action, delete_ };
// The enumerator ends in an underscore because delete is a C++ keyword; its name and JSON text are
// plain "delete".
LUNVO_APP_ENUM(ChipType, "action", "delete")
enum class CommonCardType { plain, filled };
LUNVO_APP_ENUM(CommonCardType, "plain", "filled")
enum class ChatLoadingState { loading, loaded, error };
LUNVO_APP_ENUM(ChatLoadingState, "loading", "loaded", "error")
enum class ChatProvider { crisp, chatra };
LUNVO_APP_ENUM(ChatProvider, "crisp", "chatra")
enum class Brightness { light, dark };
LUNVO_APP_ENUM(Brightness, "light", "dark")

template <class E>
constexpr std::size_t enumIndex(E e) { return static_cast<std::size_t>(e); }
// The index is not range-checked, so e must be a declared enumerator and not an arbitrary cast
// integer. The returned view points into a string literal and stays valid for the whole run.
template <class E>
constexpr std::string_view enumName(E e) { return EnumTraits<E>::names[enumIndex(e)]; }
// The text at a JSON boundary.
template <class E>
constexpr std::string_view enumText(E e) { return EnumTraits<E>::texts[enumIndex(e)]; }
// The printed form: "LogLevel.error".
template <class E>
std::string enumToString(E e) {
  return std::string(EnumTraits<E>::type) + "." + std::string(enumName(e));
}
// Exact, case-sensitive match against the JSON texts.
template <class E>
std::optional<E> enumFromText(std::string_view text) {
  const auto& t = EnumTraits<E>::texts;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The position of the match becomes the enumerator: "redir-host" is found at index 2 of the
    // DnsMode texts and gives redirHost.
    if (t[i] == text) { return static_cast<E>(i); }
  }
  return std::nullopt;
}
// Matches member names where enumFromText matches JSON texts. The two differ only for enums
// declared with separate texts: "fakeIp" is found here but not there.
template <class E>
std::optional<E> enumFromName(std::string_view name) {
  const auto& t = EnumTraits<E>::names;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == name) { return static_cast<E>(i); }
  }
  return std::nullopt;
}
// Counts the strings in the table, not the enumerators, so it is right only while the two lists
// are in step.
template <class E>
constexpr std::size_t enumCount() { return EnumTraits<E>::names.size(); }

// Operations of the group type.
std::vector<std::string> groupTypeValueList();
// The groups whose chosen proxy the core computes itself.
bool isComputedSelected(GroupType t);
// Group-type texts of a configuration file ("url-test", "select", ...); anything else fails.
std::optional<GroupType> parseProfileType(std::string_view text);
// The inverse of parseProfileType: URLTest gives "url-test", while enumText gives "URLTest" for
// the same value.
std::string_view profileTypeText(GroupType t);

// Platforms that offer a dashboard card.
std::vector<SupportPlatform> dashboardWidgetPlatforms(DashboardWidget w);

}  // namespace lunvo::app
