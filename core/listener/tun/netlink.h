#pragma once
// The rtnetlink requests the Linux device layer makes: link settings, addresses, routes and
// policy rules, each one request with its acknowledgement, and the main table's default route.
// Calls block briefly on the kernel; callers on an io thread go through the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/netip.h"
#include "listener/tun/settings.h"

namespace lunvo::listener::tun::netlink {

Result<void> SetLink(int index, uint32_t mtu, bool up);
Result<void> AddAddress(int index, const Prefix& prefix);

// Unreachable: packets for the prefix fail at once ("network is unreachable") instead of
// taking another route.
enum class RouteKind { Unicast, Throw, Unreachable };
struct RouteSpec {
  Prefix Dst;
  uint32_t Table = 0;
  int OutIndex = 0;  // Unicast only
  RouteKind Kind = RouteKind::Unicast;
};
// Adds the route, or replaces one of the same destination in the same table.
Result<void> AddRoute(const RouteSpec& r);
Result<void> DeleteRoute(const RouteSpec& r);

// One policy rule; unset selectors match everything.
struct RuleSpec {
  int Family = 0;  // AF_INET or AF_INET6
  uint32_t Priority = 0;
  uint32_t Table = 0;
  std::string InInterface;
  std::optional<Range> Uid;
  std::optional<Range> SrcPort;
  std::optional<Range> DstPort;
  friend bool operator==(const RuleSpec&, const RuleSpec&) = default;
};
// Adds the rule after deleting every rule it matches (same priority and table; its selectors,
// where set).
Result<void> AddRule(const RuleSpec& r);
Result<void> DeleteRule(const RuleSpec& r);

// The interface index of the main table's default route of that family, if any.
Result<std::optional<int>> MainDefaultRouteIndex(int family);

}  // namespace lunvo::listener::tun::netlink
