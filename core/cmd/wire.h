/*
 * Gives the command channel one set of compile-time strings, grouped by their place in a message:
 * envelope keys, method names, push types, data keys and one group of values. A request names its
 * method; a push uses the method "message" and is told apart by its push type. Each constant is a
 * view of a string literal, so it lives as long as the program and can be kept without copying.
 * Comparison is byte for byte, so a changed letter, hyphen or capital makes a different name
 * without a compile error.
 */
#pragma once
// Every name the command channel puts on the wire: methods, keys and push types. The
// application speaks the same names; nothing else in the core spells them.

#include <string_view>

namespace lunvo::cmd::wire {

// Envelope keys.
inline constexpr std::string_view kId = "id";
// Key for the method name: one from the methods group, or kMessage when the message is a push.
inline constexpr std::string_view kMethod = "method";
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kDefaultValue = "default-value";
// The bare "type" belongs to the envelope; the data keys "geo-type" and "vehicle-type" are
// separate names.
inline constexpr std::string_view kType = "type";

// The method of a push.
inline constexpr std::string_view kMessage = "message";

// Methods.
inline constexpr std::string_view kInitTarvo = "initTarvo";
inline constexpr std::string_view kGetIsInit = "getIsInit";
inline constexpr std::string_view kForceGc = "forceGc";
inline constexpr std::string_view kShutdown = "shutdown";
inline constexpr std::string_view kValidateConfig = "validateConfig";
inline constexpr std::string_view kUpdateConfig = "updateConfig";
inline constexpr std::string_view kGetProfile = "getProfile";
inline constexpr std::string_view kStartListener = "startListener";
inline constexpr std::string_view kStopListener = "stopListener";
inline constexpr std::string_view kGetProxies = "getProxies";
inline constexpr std::string_view kChangeProxy = "changeProxy";
inline constexpr std::string_view kAsyncTestDelay = "asyncTestDelay";
inline constexpr std::string_view kGetTraffic = "getTraffic";
inline constexpr std::string_view kGetTotalTraffic = "getTotalTraffic";
inline constexpr std::string_view kResetTraffic = "resetTraffic";
inline constexpr std::string_view kGetConnections = "getConnections";
// The singular "closeConnection" is a prefix of this name, and "getExternalProvider" of
// "getExternalProviders", so dispatch has to compare whole strings; a prefix match would confuse
// the two methods of a pair.
inline constexpr std::string_view kCloseConnections = "closeConnections";
inline constexpr std::string_view kCloseConnection = "closeConnection";
inline constexpr std::string_view kGetExternalProviders = "getExternalProviders";
inline constexpr std::string_view kGetExternalProvider = "getExternalProvider";
inline constexpr std::string_view kUpdateExternalProvider = "updateExternalProvider";
inline constexpr std::string_view kSideLoadExternalProvider = "sideLoadExternalProvider";
inline constexpr std::string_view kUpdateGeoData = "updateGeoData";
inline constexpr std::string_view kGetCountryCode = "getCountryCode";
inline constexpr std::string_view kGetMemory = "getMemory";
inline constexpr std::string_view kStartLog = "startLog";
inline constexpr std::string_view kStopLog = "stopLog";
inline constexpr std::string_view kSetState = "setState";

// Push types.
inline constexpr std::string_view kPushLog = "log";
// The Push prefix exists only in the C++ name; the wire string is plain "delay".
inline constexpr std::string_view kPushDelay = "delay";
inline constexpr std::string_view kPushRequest = "request";
inline constexpr std::string_view kPushLoaded = "loaded";

// Keys of the method data and replies.
inline constexpr std::string_view kProfileId = "profile-id";
inline constexpr std::string_view kConfig = "config";
inline constexpr std::string_view kParams = "params";
inline constexpr std::string_view kGroupName = "group-name";
inline constexpr std::string_view kProxyName = "proxy-name";
inline constexpr std::string_view kTestUrl = "test-url";
inline constexpr std::string_view kTimeout = "timeout";
// Distinct from "test-url": a lookup of one key doesn't find the other.
inline constexpr std::string_view kUrl = "url";
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kDown = "down";
inline constexpr std::string_view kUp = "up";
// Camel case, unlike the hyphenated keys around it such as "proxy-name"; spelling it
// "provider-name" would change the key on the wire.
inline constexpr std::string_view kProviderName = "providerName";
inline constexpr std::string_view kGeoType = "geo-type";
inline constexpr std::string_view kGeoName = "geo-name";
inline constexpr std::string_view kVehicleType = "vehicle-type";
inline constexpr std::string_view kCount = "count";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kUpdateAt = "update-at";
inline constexpr std::string_view kSubscriptionInfo = "subscription-info";
inline constexpr std::string_view kVpnProps = "vpn-props";
inline constexpr std::string_view kCurrentProfileName = "current-profile-name";
inline constexpr std::string_view kOnlyStatisticsProxy = "only-statistics-proxy";
inline constexpr std::string_view kBypassDomain = "bypass-domain";

// "geo-type" values.
inline constexpr std::string_view kGeoMMDB = "MMDB";
inline constexpr std::string_view kGeoASN = "ASN";
// Capitals count: "GeoIp" ends in a lower-case p, while "MMDB" and "ASN" are all capitals.
inline constexpr std::string_view kGeoIp = "GeoIp";
inline constexpr std::string_view kGeoSite = "GeoSite";

}  // namespace lunvo::cmd::wire
