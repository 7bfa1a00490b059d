#pragma once
// The DNS-related enumerations read from configuration: how a destination name relates to its
// IP (DNSMode, "enhanced-mode"), the address-family preference of a resolution (DNSPrefer,
// "ip-version") and how the fake-IP filter list applies (FilterMode, "fake-ip-filter-mode").
// Their text parsers ignore letter case.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "constant/enum_format.h"

namespace lunvo::constant {

enum class DNSMode : int64_t {
  Normal,
  FakeIP,
  Mapping,  // "redir-host"
  Hosts,    // answered from the hosts table; only the dispatcher sets it
};

enum class DNSPrefer : int64_t {
  DualStack,
  IPv4Only,
  IPv6Only,
  IPv4Prefer,
  IPv6Prefer,
};

enum class FilterMode : int64_t {
  BlackList,
  WhiteList,
  Rule,
};

// "normal", "fake-ip", "redir-host", "hosts"; "unknown" outside the list.
std::string_view String(DNSMode m);
std::string MarshalText(DNSMode m);
// Accepts "normal", "fake-ip" and "redir-host" in any letter case; anything else (also
// "hosts") fails with "invalid mode" and leaves mode unchanged.
Result<void> UnmarshalText(DNSMode& mode, std::string_view text);

// "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; an out-of-range value prints "dual".
std::string_view String(DNSPrefer p);
std::string MarshalText(DNSPrefer p);
// Never fails: an unrecognised text means DualStack, so a misspelt "ip-version" is dual.
Result<void> UnmarshalText(DNSPrefer& prefer, std::string_view text);

// "blacklist", "whitelist", "rule"; "unknown" outside the list.
std::string_view String(FilterMode m);
std::string MarshalText(FilterMode m);
// Accepts the three texts in any letter case; else "invalid mode", mode unchanged.
Result<void> UnmarshalText(FilterMode& mode, std::string_view text);

// nlohmann-json writes these as their text forms, as MarshalText does.
template <typename BasicJson>
void to_json(BasicJson& j, DNSMode m) {
  j = std::string(String(m));
}
template <typename BasicJson>
void to_json(BasicJson& j, DNSPrefer p) {
  j = std::string(String(p));
}
template <typename BasicJson>
void to_json(BasicJson& j, FilterMode m) {
  j = std::string(String(m));
}

}  // namespace lunvo::constant
