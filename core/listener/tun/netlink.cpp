/*
 * Builds rtnetlink messages in a local buffer and exchanges each with the kernel over a socket
 * opened for that one request. The public functions fill in a header, a fixed struct and then
 * attributes, and hand the message to transact, which turns a kernel refusal into an error. Adding
 * and deleting share one builder for routes and one for rules, so a delete describes its object
 * just as the add did. The default route lookup is a dump whose messages go through scanRoute.
 */
#include "listener/tun/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace lunvo::listener::tun::netlink {
namespace {

constexpr int kMaxStaleRules = 4096;

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

Result<Socket> open() {
  Socket s(mnl_socket_open(NETLINK_ROUTE));
  if (!s) return Fail(SysError("netlink socket", errno));
  // The kernel picks the port id, so sockets open at the same time in one process do not clash.
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Fail(SysError("netlink bind", errno));
  return s;
}

// Sends one request and reads until its acknowledgement (or the end of a dump), giving each
// answer message to cb.
Result<void> transact(nlmsghdr* nlh, std::string_view op, mnl_cb_t cb = nullptr, void* data = nullptr) {
  auto s = open();
  if (!s) return Fail(s.error());
  // Shared by all threads, hence atomic. mnl_cb_run checks each answer against this number and the
  // port id, and fails on a mismatch.
  static std::atomic<uint32_t> seq{1};
  nlh->nlmsg_seq = seq.fetch_add(1);
  const uint32_t portid = mnl_socket_get_portid(s->get());
  if (mnl_socket_sendto(s->get(), nlh, nlh->nlmsg_len) < 0) return Fail(SysError(op, errno));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(s->get(), buf.data(), buf.size());
    if (n < 0) return Fail(SysError(op, errno));
    // A positive result means more is to come, as when a dump spans several reads. A refusal by
    // the kernel comes back negative with errno set, and an acknowledgement or the end of a dump
    // gives MNL_CB_STOP.
    int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid, cb, data);
    if (r < 0) return Fail(SysError(op, errno));
    if (r == MNL_CB_STOP) return {};
  }
}

// Must come first in a message: it starts the length at the bare header, and each later put call
// appends at the current end and raises that length.
nlmsghdr* header(char* buf, uint16_t type, uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  return nlh;
}

void putAddr(nlmsghdr* nlh, uint16_t type, const IpAddr& ip) {
  auto b = ip.Bytes();
  mnl_attr_put(nlh, type, b.size(), b.data());
}

Result<void> route(const RouteSpec& r, bool add) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // A route of the same destination left in the table by an earlier run that never cleaned up
  // is taken over, not refused.
  nlmsghdr* nlh = header(buf.data(), add ? RTM_NEWROUTE : RTM_DELROUTE,
                         NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_REPLACE : 0));
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = r.Dst.Addr().Is4() ? AF_INET : AF_INET6;
  rt->rtm_dst_len = static_cast<uint8_t>(r.Dst.Bits());
  // This field is one byte wide. Table 2022 does not fit, so the header says unspecified and
  // RTA_TABLE below carries the full number.
  rt->rtm_table = static_cast<uint8_t>(r.Table < 256 ? r.Table : uint32_t{RT_TABLE_UNSPEC});
  rt->rtm_protocol = RTPROT_BOOT;
  // A unicast route here names no gateway, only an interface, so its destinations count as
  // directly on the link.
  rt->rtm_scope = r.Kind == RouteKind::Unicast ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  rt->rtm_type = r.Kind == RouteKind::Unicast ? RTN_UNICAST
                 : r.Kind == RouteKind::Throw ? RTN_THROW
                                              : RTN_UNREACHABLE;
  mnl_attr_put_u32(nlh, RTA_TABLE, r.Table);
  if (r.Dst.Bits() > 0) putAddr(nlh, RTA_DST, r.Dst.Masked().Addr());
  if (r.Kind == RouteKind::Unicast) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(r.OutIndex));
  return transact(nlh, add ? "add route" : "delete route");
}

Result<void> rule(const RuleSpec& r, bool add) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = header(buf.data(), add ? RTM_NEWRULE : RTM_DELRULE, NLM_F_ACK | (add ? NLM_F_CREATE : 0));
  auto* h = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  h->family = static_cast<uint8_t>(r.Family);
  h->action = FR_ACT_TO_TBL;
  h->table = static_cast<uint8_t>(r.Table < 256 ? r.Table : uint32_t{RT_TABLE_UNSPEC});
  mnl_attr_put_u32(nlh, FRA_PRIORITY, r.Priority);
  mnl_attr_put_u32(nlh, FRA_TABLE, r.Table);
  // A selector left out of the message is no condition when adding, so a rule with none set
  // applies to all traffic of its family.
  if (!r.InInterface.empty()) mnl_attr_put_strz(nlh, FRA_IIFNAME, r.InInterface.c_str());
  if (r.Uid) {
    fib_rule_uid_range u{r.Uid->Start, r.Uid->End};
    mnl_attr_put(nlh, FRA_UID_RANGE, sizeof(u), &u);
  }
  if (r.SrcPort) {
    // Both ends are included: 5000 to 5001 covers two ports. The kernel's struct holds 16-bit
    // ports, hence the casts.
    fib_rule_port_range p{static_cast<uint16_t>(r.SrcPort->Start), static_cast<uint16_t>(r.SrcPort->End)};
    mnl_attr_put(nlh, FRA_SPORT_RANGE, sizeof(p), &p);
  }
  if (r.DstPort) {
    fib_rule_port_range p{static_cast<uint16_t>(r.DstPort->Start), static_cast<uint16_t>(r.DstPort->End)};
    mnl_attr_put(nlh, FRA_DPORT_RANGE, sizeof(p), &p);
  }
  return transact(nlh, add ? "add rule" : "delete rule");
}

struct DefaultRouteScan {
  std::optional<int> index;
};

// Called once for each route in the dump. It returns MNL_CB_OK even after a match, so that
// transact reads the dump to its end.
int scanRoute(const nlmsghdr* nlh, void* data) {
  auto* scan = static_cast<DefaultRouteScan*>(data);
  auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  // Prefix length 0 marks a default route; throw and unreachable defaults lead to no interface and
  // are passed over.
  if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  // The header's byte is only a starting value: RTA_TABLE, when present, replaces it, since
  // numbers above 255 exist only there.
  uint32_t table = rt->rtm_table;
  std::optional<int> oif;
  // The attribute walk of libmnl's iteration macro, written out for C++'s pointer rules.
  const auto* base = static_cast<const char*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(rtmsg)));
  const auto* tail = reinterpret_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (auto* attr = reinterpret_cast<const nlattr*>(base);
       mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)));
       attr = static_cast<const nlattr*>(mnl_attr_next(attr))) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) table = mnl_attr_get_u32(attr);
        break;
      case RTA_OIF:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) oif = static_cast<int>(mnl_attr_get_u32(attr));
        break;
      default:
        break;
    }
  }
  // The first match in dump order wins. A route that carries no RTA_OIF of its own is skipped.
  if (table == RT_TABLE_MAIN && oif && !scan->index) scan->index = oif;
  return MNL_CB_OK;
}

}  // namespace

Result<void> SetLink(int index, uint32_t mtu, bool up) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = header(buf.data(), RTM_NEWLINK, NLM_F_ACK);
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  // The change mask limits the request to the up flag, so the link's other flags stay as they are.
  ifm->ifi_change = IFF_UP;
  ifm->ifi_flags = up ? IFF_UP : 0;
  mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  return transact(nlh, "set link");
}

Result<void> AddAddress(int index, const Prefix& prefix) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // With NLM_F_EXCL an address already on the interface makes the call fail instead of being
  // altered.
  nlmsghdr* nlh = header(buf.data(), RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  const bool v4 = prefix.Addr().Is4();
  ifa->ifa_family = v4 ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<uint8_t>(prefix.Bits());
  ifa->ifa_index = static_cast<uint32_t>(index);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // No duplicate-address detection: the adapter is the only host on its link.
  if (!v4) ifa->ifa_flags = IFA_F_NODAD;
  // The address goes in unmasked, as it is the adapter's own. Giving the same one as local and as
  // IFA_ADDRESS means that there is no separate peer.
  putAddr(nlh, IFA_LOCAL, prefix.Addr());
  putAddr(nlh, IFA_ADDRESS, prefix.Addr());
  return transact(nlh, "add address");
}

Result<void> AddRoute(const RouteSpec& r) { return route(r, true); }
Result<void> DeleteRoute(const RouteSpec& r) { return route(r, false); }
Result<void> AddRule(const RuleSpec& r) {
  // The kernel keeps duplicate rules: copies of this one left by an earlier run that never
  // cleaned up go first, so each start leaves exactly one. A delete takes one rule of this
  // priority and table with these selectors (a selector left unset matches any) and fails once
  // none is left; the bound only guards against a kernel that never fails it.
  for (int i = 0; i < kMaxStaleRules && rule(r, false); ++i) {
  }
  // Only this result reaches the caller; a failed delete above just ends the loop.
  return rule(r, true);
}
Result<void> DeleteRule(const RuleSpec& r) { return rule(r, false); }

Result<std::optional<int>> MainDefaultRouteIndex(int family) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // No NLM_F_ACK is needed: a dump closes with its own end message, on which transact returns.
  nlmsghdr* nlh = header(buf.data(), RTM_GETROUTE, NLM_F_DUMP);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = static_cast<uint8_t>(family);
  DefaultRouteScan scan;
  if (auto r = transact(nlh, "list routes", scanRoute, &scan); !r) return Fail(r.error());
  // Empty here means the dump succeeded but held no matching route; a failed request has already
  // returned an error.
  return scan.index;
}

}  // namespace lunvo::listener::tun::netlink
