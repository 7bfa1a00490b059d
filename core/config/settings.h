#pragma once
// Values of the default configuration that the profile format leaves to this build: public
// endpoints (default nameservers, the time server, the geodata and web-UI downloads) and the
// connectivity-check names kept out of the fake-IP range. They live in one place so tests can
// put loopback values in their stead (SetDefaultSettings).

#include <string>
#include <vector>

#include "constant/version.h"

namespace lunvo::config {

// The engine version text carried in the default download User-Agent.
inline constexpr const char* kEngineVersion = constant::kEngineVersion;

struct DefaultSettings {
  // "nameserver": one DNS-over-HTTPS URL and one DNS-over-TLS address on port 853.
  std::vector<std::string> NameServer{"https://1.1.1.1/dns-query", "tls://8.8.8.8:853"};
  // "default-nameserver": plain IPv4 resolvers.
  std::vector<std::string> DefaultNameserver{"8.8.8.8", "1.1.1.1", "9.9.9.9", "1.0.0.1"};
  // "fake-ip-filter": the names the operating system's connectivity check looks up.
  std::vector<std::string> FakeIPFilter{"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  // "ntp" → "server".
  std::string NTPServer = "pool.ntp.org";
  // "geox-url".
  std::string GeoIpURL = "https://github.com/Lunvo/geodata/releases/download/latest/geoip.dat";
  std::string MmdbURL = "https://github.com/Lunvo/geodata/releases/download/latest/geoip.ulvidb";
  std::string ASNURL = "https://github.com/Lunvo/geodata/releases/download/latest/GeoLite2-ASN.mmdb";
  std::string GeoSiteURL = "https://github.com/Lunvo/geodata/releases/download/latest/geosite.dat";
  // "external-ui-url": the web dashboard as a zip archive.
  std::string ExternalUIURL = "https://github.com/Lunvo/dashboard/archive/refs/heads/gh-pages.zip";
};

// The settings in force (a copy); the built-in values until SetDefaultSettings is called.
DefaultSettings GetDefaultSettings();
void SetDefaultSettings(DefaultSettings s);

}  // namespace lunvo::config
