/*
 * Converts the DNS enumerations to and from their configuration text. Each has one table indexed
 * by its number: String reads the table directly, and UnmarshalText looks the lower-cased input up
 * in a map derived from that same table, so both directions share one spelling. The maps are
 * function-local statics, built by the first parse and only read afterwards.
 */
#include "constant/dns.h"

#include <unordered_map>

#include "constant/enum_table.h"

namespace lunvo::constant {
namespace {

constexpr std::array<std::string_view, 4> kDNSModeText = {"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 5> kDNSPreferText = {"dual", "ipv4", "ipv6", "ipv4-prefer",
                                                             "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModeText = {"blacklist", "whitelist", "rule"};

// Lower-cased accepted text -> value, built once from the accepted members.
template <typename E, size_t N>
std::unordered_map<std::string, E> buildLookup(const std::array<std::string_view, N>& table,
                                               size_t accepted) {
  std::unordered_map<std::string, E> m;
  // accepted cuts off the end of the table: with 3 of the 4 DNSMode texts, indexes 0 to 2 become
  // keys and "hosts" does not. A member that must stay unparseable therefore has to come last.
  for (size_t i = 0; i < accepted && i < N; ++i) m.emplace(detail::AsciiLower(table[i]), static_cast<E>(i));
  return m;
}

}  // namespace

std::string_view String(DNSMode m) { return detail::EnumText(kDNSModeText, m, "unknown"); }
std::string MarshalText(DNSMode m) { return std::string(String(m)); }

Result<void> UnmarshalText(DNSMode& mode, std::string_view text) {
  // "hosts" only ever comes from the hosts table, never from configuration.
  static const auto lookup = buildLookup<DNSMode>(kDNSModeText, 3);
  auto it = lookup.find(detail::AsciiLower(text));
  // Returning before the assignment is what keeps the caller's value on a failed parse.
  if (it == lookup.end()) return Fail("invalid mode");
  mode = it->second;
  return {};
}

// The fallback equals the text of value 0, so 5 or -1 prints like DualStack.
std::string_view String(DNSPrefer p) { return detail::EnumText(kDNSPreferText, p, "dual"); }
std::string MarshalText(DNSPrefer p) { return std::string(String(p)); }

Result<void> UnmarshalText(DNSPrefer& prefer, std::string_view text) {
  static const auto lookup = buildLookup<DNSPrefer>(kDNSPreferText, kDNSPreferText.size());
  auto it = lookup.find(detail::AsciiLower(text));
  // A miss overwrites prefer as well, so an earlier setting does not survive an unrecognised text.
  prefer = it == lookup.end() ? DNSPrefer::DualStack : it->second;
  return {};
}

std::string_view String(FilterMode m) { return detail::EnumText(kFilterModeText, m, "unknown"); }
std::string MarshalText(FilterMode m) { return std::string(String(m)); }

Result<void> UnmarshalText(FilterMode& mode, std::string_view text) {
  static const auto lookup = buildLookup<FilterMode>(kFilterModeText, kFilterModeText.size());
  auto it = lookup.find(detail::AsciiLower(text));
  if (it == lookup.end()) return Fail("invalid mode");
  mode = it->second;
  return {};
}

}  // namespace lunvo::constant
