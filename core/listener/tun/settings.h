#pragma once
// What the TUN inbound derives from its settings before it touches the machine: the sort and
// comparison the listener manager relies on, the "start:end" range texts of the uid and port
// filters, hardware addresses, the DNS hijack list with the adapter's own DNS addresses, and
// the address text the inbound reports.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/netip.h"
#include "listener/config/tun.h"

namespace lunvo::listener::tun {

inline constexpr std::string_view kDefaultTunName = "Ulvi";
inline constexpr uint32_t kDefaultMTU = 9000;
inline constexpr int64_t kDefaultTableIndex = 2022;
inline constexpr int64_t kDefaultRuleIndex = 9000;
inline constexpr int64_t kDefaultFallbackRuleIndex = 32768;
inline constexpr uint32_t kDefaultInputMark = 0x2023;
inline constexpr uint32_t kDefaultOutputMark = 0x2024;

// Sorts the lists the comparison treats as sets; loopback-address and the exclude-port lists
// keep their order.
void Sort(config::Tun& t);
// Every field equal, except loopback-address and the four exclude-port lists.
bool Equal(const config::Tun& a, const config::Tun& b);

// An inclusive range of unsigned numbers.
struct Range {
  uint32_t Start = 0;
  uint32_t End = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
// One "start:end" text; each bound decimal or with a 0x / 0o / 0b prefix (a leading 0 is
// octal) and at most bits wide.
Result<Range> ParseRange(std::string_view text, int bits = 32);
// singles as one-number ranges, then the texts; errors are "<what>: <range error>".
Result<std::vector<Range>> MergeRanges(const std::vector<uint32_t>& singles, const std::vector<std::string>& texts,
                                       std::string_view what, int bits);

using HardwareAddr = std::vector<uint8_t>;
// Colon, hyphen or dot notation of a 6, 8 or 20 byte address.
Result<HardwareAddr> ParseMAC(std::string_view text);

// One "dns-hijack" entry: "[scheme://]addr:port", the first "any" read as 0.0.0.0.
Result<AddrPort> ParseDnsHijack(std::string_view text);

// The hijack list and the adapter's DNS server addresses (each prefix's address plus one).
struct DnsPlan {
  std::vector<AddrPort> Hijack;
  std::vector<std::string> DnsServerIp;
};
Result<DnsPlan> PlanDns(const config::Tun& t);

// "name(v4 list,v6 list), mtu: N, auto route: B, auto redir: false, ip stack: S".
std::string AddressText(const config::Tun& t, std::string_view name);

}  // namespace lunvo::listener::tun
