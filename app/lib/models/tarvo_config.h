#pragma once
// The core settings the application owns and lays over every profile. Its JSON keys are the
// core's own configuration keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/enums.h"
#include "common/json.h"

namespace lunvo::app {

struct Tun {
  bool enable = false;
  std::string device = "Lunvo加速";
  TunStack stack = TunStack::gvisor;
  std::vector<std::string> dnsHijack{"any:53"};
  std::vector<std::string> routeAddress;

  static Tun fromJsonOrThrow(const Json& j);
  // The default Tun for null or for any failure inside the object.
  static Tun safeFormJson(const Json* j);
  Json toJson() const;
  friend bool operator==(const Tun&, const Tun&) = default;
};

struct FallbackFilter {
  bool geoip = true;
  std::string geoipCode = "CN";
  std::vector<std::string> geosite{"gfw"};
  std::vector<std::string> ipcidr{"240.0.0.0/4"};
  std::vector<std::string> domain{"+.google.com", "+.facebook.com", "+.youtube.com"};

  static FallbackFilter fromJsonOrThrow(const Json& j);
  Json toJson() const;
  friend bool operator==(const FallbackFilter&, const FallbackFilter&) = default;
};

struct Dns {
  bool enable = true;
  // Loopback by default: the core's DNS server is not offered to the local network unless the
  // user sets an address that is.
  std::string listen = "127.0.0.1:1053";
  bool preferH3 = false;
  bool useHosts = true;
  bool useSystemHosts = true;
  bool respectRules = false;
  bool ipv6 = false;
  std::vector<std::string> defaultNameserver{"223.5.5.5"};
  DnsMode enhancedMode = DnsMode::fakeIp;
  std::string fakeIpRange = "198.18.0.1/16";
  std::vector<std::string> fakeIpFilter{"*.lan", "time.windows.com"};
  StringMap nameserverPolicy{{"www.baidu.com", "114.114.114.114"},
                             {"+.internal.crop.com", "10.0.0.1"},
                             {"geosite:cn", "https://doh.pub/dns-query"}};
  std::vector<std::string> nameserver{"https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"};
  std::vector<std::string> fallback{"tls://8.8.4.4", "tls://1.1.1.1"};
  std::vector<std::string> proxyServerNameserver{"https://doh.pub/dns-query"};
  FallbackFilter fallbackFilter;

  static Dns fromJsonOrThrow(const Json& j);
  static Dns safeDnsFromJson(const Json* j);
  Json toJson() const;
  friend bool operator==(const Dns&, const Dns&) = default;
};

struct GeoXUrl {
  std::string mmdb = "https://github.com/lunvo-rules/rules-data/releases/latest/download/geoip.ulvidb";
  std::string asn = "https://github.com/lunvo-rules/rules-data/releases/latest/download/GeoLite2-ASN.mmdb";
  std::string geoip = "https://github.com/lunvo-rules/rules-data/releases/latest/download/geoip.dat";
  std::string geosite = "https://github.com/lunvo-rules/rules-data/releases/latest/download/geosite.dat";

  static GeoXUrl fromJsonOrThrow(const Json& j);
  static GeoXUrl safeFormJson(const Json* j);
  Json toJson() const;
  friend bool operator==(const GeoXUrl&, const GeoXUrl&) = default;
};

// A proxy group in the core's configuration format. Its type is read and written in the
// profile forms ("select", "url-test", ...), so a written group reads back.
struct ProxyGroup {
  std::string name;
  GroupType type = GroupType::Selector;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::vector<std::string>> use;
  std::optional<std::int64_t> interval;
  std::optional<bool> lazy;
  std::optional<std::string> url;
  std::optional<std::int64_t> timeout;
  std::optional<std::int64_t> maxFailedTimes;
  std::optional<std::string> filter;
  std::optional<std::string> excludeFilter;
  std::optional<std::string> excludeType;
  std::optional<std::int64_t> expectedStatus;
  std::optional<bool> hidden;
  std::optional<std::string> icon;

  static ProxyGroup fromJsonOrThrow(const Json& j);
  Json toJson() const;
  friend bool operator==(const ProxyGroup&, const ProxyGroup&) = default;
};

// 32 hexadecimal digits from the system's random source (128 bits): a REST controller secret.
std::string makeControllerSecret();

struct TarvoConfig {
  std::int64_t mixedPort = 7890;
  Mode mode = Mode::rule;
  bool allowLan = false;
  LogLevel logLevel = LogLevel::info;
  bool ipv6 = true;
  FindProcessMode findProcessMode = FindProcessMode::off;
  std::int64_t keepAliveInterval = 30;
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  Tun tun;
  Dns dns;
  GeoXUrl geoXUrl;
  GeodataLoader geodataLoader = GeodataLoader::memconservative;
  std::vector<ProxyGroup> proxyGroups;
  std::vector<std::string> rules;
  std::optional<std::string> globalUa;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  // The REST controller's secret; written only when set, so a patch without one leaves the
  // profile's own secret in force.
  std::optional<std::string> secret;
  StringMap hosts;

  static TarvoConfig fromJsonOrThrow(const Json& j);
  static Result<TarvoConfig> fromJson(const Json& j);
  Json toJson() const;
  friend bool operator==(const TarvoConfig&, const TarvoConfig&) = default;
};

}  // namespace lunvo::app
