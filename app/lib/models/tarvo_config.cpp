/*
 * Turns the core settings into JSON and back, and makes the controller secret. Each reader takes
 * missing keys from a default-constructed object and throws on values it cannot use;
 * TarvoConfig::fromJson() catches that and returns it as an error. The tun, dns and geox-url
 * sections are caught earlier, by their own wrappers, and fall back to defaults as a whole, so
 * damage there does not fail the configuration. A bad proxy group or top-level value does. Readers
 * and writers share their keys by spelling alone, so a key has to be changed in both.
 */
#include "models/tarvo_config.h"

#include <QRandomGenerator>
#include <array>

namespace lunvo::app {
namespace {
// Keeps an unset list apart from an empty one. toJson() writes an unset list as null, so a written
// group reads back only because member() gives no pointer for a null value; otherwise
// requireStringList() would reject it.
std::optional<std::vector<std::string>> readOptList(const Json& j, std::string_view key) {
  if (!json::member(j, key)) { return std::nullopt; }
  return json::requireStringList(j, key);
}
Json fromOptList(const std::optional<std::vector<std::string>>& v) {
  return v ? json::fromList(*v) : Json(nullptr);
}
}  // namespace

Tun Tun::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "tun");
  // d supplies the fallback for each key and t collects the result, so the defaults are stated
  // once, in the struct. The other readers here use the same pair.
  Tun d, t;
  t.enable = json::readBool(j, "enable", d.enable);
  t.device = json::readString(j, "device", d.device);
  // An unknown stack name throws instead of falling back to d.stack; safeFormJson() then discards
  // the section.
  t.stack = json::readEnum(j, "stack", d.stack);
  // The default applies only when the key is absent. An empty list in the input stays empty and
  // does not bring back "any:53".
  t.dnsHijack = json::readStringList(j, "dns-hijack", d.dnsHijack);
  t.routeAddress = json::readStringList(j, "route-address", d.routeAddress);
  return t;
}

// The fallback covers the whole section, not the bad key: {"enable":true,"stack":"lwip"} gives a
// default Tun, with enable false. The null test has to come first because the lambda dereferences
// j.
Tun Tun::safeFormJson(const Json* j) {
  if (!j) { return Tun{}; }
  auto r = json::guard([&] { return fromJsonOrThrow(*j); });
  return r ? *r : Tun{};
}

Json Tun::toJson() const {
  Json j = Json::object();
  j["enable"] = enable;
  j["device"] = device;
  j["stack"] = enumText(stack);
  j["dns-hijack"] = json::fromList(dnsHijack);
  j["route-address"] = json::fromList(routeAddress);
  return j;
}

// Has no catching wrapper of its own, so a bad value here passes up through Dns::fromJsonOrThrow()
// and costs the entire dns section.
FallbackFilter FallbackFilter::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "fallback-filter");
  FallbackFilter d, f;
  f.geoip = json::readBool(j, "geoip", d.geoip);
  f.geoipCode = json::readString(j, "geoip-code", d.geoipCode);
  f.geosite = json::readStringList(j, "geosite", d.geosite);
  f.ipcidr = json::readStringList(j, "ipcidr", d.ipcidr);
  f.domain = json::readStringList(j, "domain", d.domain);
  return f;
}

Json FallbackFilter::toJson() const {
  Json j = Json::object();
  j["geoip"] = geoip;
  j["geoip-code"] = geoipCode;
  j["geosite"] = json::fromList(geosite);
  j["ipcidr"] = json::fromList(ipcidr);
  j["domain"] = json::fromList(domain);
  return j;
}

Dns Dns::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "dns");
  Dns d, r;
  r.enable = json::readBool(j, "enable", d.enable);
  r.listen = json::readString(j, "listen", d.listen);
  r.preferH3 = json::readBool(j, "prefer-h3", d.preferH3);
  r.useHosts = json::readBool(j, "use-hosts", d.useHosts);
  r.useSystemHosts = json::readBool(j, "use-system-hosts", d.useSystemHosts);
  r.respectRules = json::readBool(j, "respect-rules", d.respectRules);
  r.ipv6 = json::readBool(j, "ipv6", d.ipv6);
  r.defaultNameserver = json::readStringList(j, "default-nameserver", d.defaultNameserver);
  r.enhancedMode = json::readEnum(j, "enhanced-mode", d.enhancedMode);
  r.fakeIpRange = json::readString(j, "fake-ip-range", d.fakeIpRange);
  r.fakeIpFilter = json::readStringList(j, "fake-ip-filter", d.fakeIpFilter);
  r.nameserverPolicy = json::readStringMap(j, "nameserver-policy", d.nameserverPolicy);
  r.nameserver = json::readStringList(j, "nameserver", d.nameserver);
  r.fallback = json::readStringList(j, "fallback", d.fallback);
  r.proxyServerNameserver = json::readStringList(j, "proxy-server-nameserver", d.proxyServerNameserver);
  // Without the key, r keeps the default filter it was constructed with, so no else branch is
  // needed.
  if (const Json* f = json::member(j, "fallback-filter")) { r.fallbackFilter = FallbackFilter::fromJsonOrThrow(*f); }
  return r;
}

// Gives default settings for a null pointer or any failed read, including one inside
// fallback-filter. With {"enable":false,"enhanced-mode":"x"} the result has enable true again,
// since nothing read before the failure is kept.
Dns Dns::safeDnsFromJson(const Json* j) {
  if (!j) { return Dns{}; }
  auto r = json::guard([&] { return fromJsonOrThrow(*j); });
  return r ? *r : Dns{};
}

Json Dns::toJson() const {
  Json j = Json::object();
  j["enable"] = enable;
  j["listen"] = listen;
  j["prefer-h3"] = preferH3;
  j["use-hosts"] = useHosts;
  j["use-system-hosts"] = useSystemHosts;
  j["respect-rules"] = respectRules;
  j["ipv6"] = ipv6;
  j["default-nameserver"] = json::fromList(defaultNameserver);
  j["enhanced-mode"] = enumText(enhancedMode);
  j["fake-ip-range"] = fakeIpRange;
  j["fake-ip-filter"] = json::fromList(fakeIpFilter);
  // The map is written in its own entry order, and the tests rely on the listed order being kept.
  j["nameserver-policy"] = json::fromMap(nameserverPolicy);
  j["nameserver"] = json::fromList(nameserver);
  j["fallback"] = json::fromList(fallback);
  j["proxy-server-nameserver"] = json::fromList(proxyServerNameserver);
  j["fallback-filter"] = fallbackFilter.toJson();
  return j;
}

GeoXUrl GeoXUrl::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "geox-url");
  GeoXUrl d, g;
  g.mmdb = json::readString(j, "mmdb", d.mmdb);
  g.asn = json::readString(j, "asn", d.asn);
  g.geoip = json::readString(j, "geoip", d.geoip);
  g.geosite = json::readString(j, "geosite", d.geosite);
  return g;
}

// One bad address resets all four: {"mmdb":5} also drops any asn, geoip or geosite given beside
// it.
GeoXUrl GeoXUrl::safeFormJson(const Json* j) {
  if (!j) { return GeoXUrl{}; }
  auto r = json::guard([&] { return fromJsonOrThrow(*j); });
  return r ? *r : GeoXUrl{};
}

Json GeoXUrl::toJson() const {
  Json j = Json::object();
  j["mmdb"] = mmdb;
  j["asn"] = asn;
  j["geoip"] = geoip;
  j["geosite"] = geosite;
  return j;
}

ProxyGroup ProxyGroup::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "proxy-groups");
  ProxyGroup g;
  // name and type have no fallback. A group lacking either throws, and as groups have no catching
  // wrapper, the whole configuration then fails to read.
  g.name = json::requireString(j, "name");
  std::string type = json::requireString(j, "type");
  // Takes the profile spellings only: "select" is accepted, while "Selector", the enumerator's own
  // name, is refused.
  auto t = parseProfileType(type);
  if (!t) { throw JsonError("type: unimplemented \"" + type + "\""); }
  g.type = *t;
  // From here on an absent key stays nullopt instead of taking a default, so toJson() can show
  // that it was never set.
  g.proxies = readOptList(j, "proxies");
  g.use = readOptList(j, "use");
  g.interval = json::readOptInt(j, "interval");
  g.lazy = json::readOptBool(j, "lazy");
  g.url = json::readOptString(j, "url");
  g.timeout = json::readOptInt(j, "timeout");
  g.maxFailedTimes = json::readOptInt(j, "max-failed-times");
  g.filter = json::readOptString(j, "filter");
  g.excludeFilter = json::readOptString(j, "expected-filter");
  g.excludeType = json::readOptString(j, "exclude-type");
  g.expectedStatus = json::readOptInt(j, "expected-status");
  g.hidden = json::readOptBool(j, "hidden");
  g.icon = json::readOptString(j, "icon");
  return g;
}

Json ProxyGroup::toJson() const {
  Json j = Json::object();
  j["name"] = name;
  // Has to be the inverse of parseProfileType(). Text in another spelling would make a written
  // group unreadable.
  j["type"] = profileTypeText(type);
  // Unset members are written as null, not left out, so a group has the same keys whatever is set.
  j["proxies"] = fromOptList(proxies);
  j["use"] = fromOptList(use);
  j["interval"] = json::fromOpt(interval);
  j["lazy"] = json::fromOpt(lazy);
  j["url"] = json::fromOpt(url);
  j["timeout"] = json::fromOpt(timeout);
  j["max-failed-times"] = json::fromOpt(maxFailedTimes);
  j["filter"] = json::fromOpt(filter);
  j["expected-filter"] = json::fromOpt(excludeFilter);
  j["exclude-type"] = json::fromOpt(excludeType);
  j["expected-status"] = json::fromOpt(expectedStatus);
  j["hidden"] = json::fromOpt(hidden);
  j["icon"] = json::fromOpt(icon);
  return j;
}

TarvoConfig TarvoConfig::fromJsonOrThrow(const Json& j) {
  json::requireObject(j, "patchTarvoConfig");
  TarvoConfig d, c;
  c.mixedPort = json::readInt(j, "mixed-port", d.mixedPort);
  c.mode = json::readEnum(j, "mode", d.mode);
  c.allowLan = json::readBool(j, "allow-lan", d.allowLan);
  c.logLevel = json::readEnum(j, "log-level", d.logLevel);
  c.ipv6 = json::readBool(j, "ipv6", d.ipv6);
  // Lenient: a mode this application does not offer ("strict") reads as off.
  if (const Json* f = json::member(j, "find-process-mode")) {
    // The leniency covers unknown texts only. A number or an object here still fails the whole
    // read.
    if (!f->is_string()) { throw JsonError("find-process-mode: expected a text"); }
    c.findProcessMode = enumFromText<FindProcessMode>(f->get<std::string>()).value_or(FindProcessMode::off);
  }
  c.keepAliveInterval = json::readInt(j, "keep-alive-interval", d.keepAliveInterval);
  c.unifiedDelay = json::readBool(j, "unified-delay", d.unifiedDelay);
  c.tcpConcurrent = json::readBool(j, "tcp-concurrent", d.tcpConcurrent);
  // member() may give a null pointer, which these three wrappers accept and turn into defaults.
  // They do not throw for bad content, so one damaged section leaves the rest of the configuration
  // readable.
  c.tun = Tun::safeFormJson(json::member(j, "tun"));
  c.dns = Dns::safeDnsFromJson(json::member(j, "dns"));
  c.geoXUrl = GeoXUrl::safeFormJson(json::member(j, "geox-url"));
  c.geodataLoader = json::readEnum(j, "geodata-loader", d.geodataLoader);
  if (const Json* g = json::member(j, "proxy-groups")) {
    if (!g->is_array()) { throw JsonError("proxy-groups: expected a list"); }
    // c starts with no groups, so the result holds just those listed, in their order. The first
    // bad one throws and none are kept.
    for (const auto& e : *g) { c.proxyGroups.push_back(ProxyGroup::fromJsonOrThrow(e)); }
  }
  c.rules = json::readStringList(j, "rules", d.rules);
  c.globalUa = json::readOptString(j, "global-ua");
  c.externalController = json::readEnum(j, "external-controller", d.externalController);
  c.secret = json::readOptString(j, "secret");
  c.hosts = json::readStringMap(j, "hosts", d.hosts);
  return c;
}

// The boundary between exceptions and results: whatever the nested readers throw as a JSON error
// comes out as the error text of the Result.
Result<TarvoConfig> TarvoConfig::fromJson(const Json& j) {
  return json::guard([&] { return fromJsonOrThrow(j); });
}

Json TarvoConfig::toJson() const {
  Json j = Json::object();
  j["mixed-port"] = mixedPort;
  j["mode"] = enumText(mode);
  j["allow-lan"] = allowLan;
  j["log-level"] = enumText(logLevel);
  j["ipv6"] = ipv6;
  j["find-process-mode"] = enumText(findProcessMode);
  j["keep-alive-interval"] = keepAliveInterval;
  j["unified-delay"] = unifiedDelay;
  j["tcp-concurrent"] = tcpConcurrent;
  j["tun"] = tun.toJson();
  j["dns"] = dns.toJson();
  j["geox-url"] = geoXUrl.toJson();
  j["geodata-loader"] = enumText(geodataLoader);
  // Starts as an array because a default Json is null; with no groups the key is then written as
  // [].
  Json groups = Json::array();
  for (const auto& g : proxyGroups) { groups.push_back(g.toJson()); }
  j["proxy-groups"] = std::move(groups);
  j["rules"] = json::fromList(rules);
  j["global-ua"] = json::fromOpt(globalUa);
  j["external-controller"] = enumText(externalController);
  // Unlike global-ua, which is written as null when unset, this key is left out altogether. The
  // output has eighteen keys without a secret and nineteen with one.
  if (secret) { j["secret"] = *secret; }
  j["hosts"] = json::fromMap(hosts);
  return j;
}

std::string makeControllerSecret() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<quint32, 4> words{};
  // The size is a count of 32-bit words, not bytes: 4 words give 128 bits. The system generator is
  // not seeded by the program, so the values cannot be repeated from a seed.
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  std::string out;
  for (quint32 w : words) {
    // Takes each word four bits at a time from the top: shifts 28, 24 down to 0 give eight digits.
    // Leading zeros are kept, so 0x0000000f becomes "0000000f" and the result has 32 characters
    // for any input.
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(w >> shift) & 0xf]);
  }
  return out;
}

}  // namespace lunvo::app
