/*
 * Ties sockets to a network interface or a routing mark. The main way hangs a control on a
 * SocketDialer or ListenConfig that sets the socket option once a descriptor exists; controls are
 * chained, so several settings can be stacked. The fallback way sets no option and picks one of
 * the interface's addresses as the local address. In either way a failed interface lookup leaves
 * the dialer or config as it was.
 */
#include "component/dialer/bind.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "component/iface/iface.h"
#include "log/log.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace lunvo::component::dialer {

namespace {

Result<void> setDevice(int fd, int ifIndex, const std::string& ifName) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &ifIndex, sizeof ifIndex) == 0) return {};
  // Only ENOPROTOOPT means that the option is unknown; another error, such as EPERM, is reported
  // at once without trying the name. errno is copied first because the calls that build the
  // message may overwrite it.
  if (const int err = errno; err != ENOPROTOOPT) {
    return Fail(Error::FromCode(fmt::format("setsockopt SO_BINDTOIFINDEX: {}", std::strerror(err)), ErrnoCode(err)));
  }
  // Kernels before 5.0 only take the name.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifName.c_str(), static_cast<socklen_t>(ifName.size())) == 0) {
    return {};
  }
  const int err = errno;
  return Fail(Error::FromCode(fmt::format("setsockopt SO_BINDTODEVICE: {}", std::strerror(err)), ErrnoCode(err)));
}

uint16_t parsePort(std::string_view s) {
  uint16_t p = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  // The whole text must be a number up to 65535. An empty string, "http", "80x" and "65536" give
  // 0, which leaves the choice of port to the system.
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return p;
}

Control markControl(int32_t mark) {
  return [mark](const Context&, std::string_view, std::string_view, int fd) -> Result<void> {
    auto m = static_cast<uint32_t>(mark);
    // A failure is only logged: the socket goes on without the mark, for example when the process
    // lacks the privilege to set one.
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) != 0) printMarkWarn();
    return {};
  };
}

Control chain(Control prev, Control next) {
  if (!prev) return next;
  return [prev = std::move(prev), next = std::move(next)](const Context& ctx, std::string_view network,
                                                          std::string_view address, int fd) -> Result<void> {
    // The first error stops the chain, and next is not run.
    if (auto r = prev(ctx, network, address, fd); !r) return r;
    return next(ctx, network, address, fd);
  };
}

}  // namespace

bool skipIfaceBinding(std::string_view address) {
  auto ap = AddrPort::Parse(address);
  // An address that doesn't parse, such as a host name with a port, is not skipped, so the binding
  // goes ahead.
  if (!ap) return false;
  return !ap->Addr().Unmap().IsGlobalUnicast();
}

Control bindControl(int ifIndex, std::string ifName) {
  // The lambda owns copies of index and name because it runs after bindControl has returned. An
  // index that changes later is not noticed.
  return [ifIndex, ifName = std::move(ifName)](const Context&, std::string_view network, std::string_view address,
                                               int fd) -> Result<void> {
    // Loopback, link-local and multicast peers are reached whatever the interface; binding
    // would only cut them off.
    if (skipIfaceBinding(address)) return {};
    // One option covers both families on Linux, so the family only picks the error's name.
    auto r = setDevice(fd, ifIndex, ifName);
    if (network == "ip4" || network == "tcp4" || network == "udp4") {
      if (!r) return Fail(Errorf("bind4: %w", r.error()));
      return {};
    }
    if (network == "ip6" || network == "tcp6" || network == "udp6") {
      if (!r) return Fail(Errorf("bind6: %w", r.error()));
      return {};
    }
    return {};
  };
}

void addControlToDialer(SocketDialer& d, Control ctrl) { d.ControlContext = chain(std::move(d.ControlContext), std::move(ctrl)); }

void addControlToListenConfig(ListenConfig& lc, Control ctrl) {
  lc.ControlContext = chain(std::move(lc.ControlContext), std::move(ctrl));
}

Result<void> bindIfaceToDialer(const std::string& ifaceName, SocketDialer& d, std::string_view, const IpAddr&) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return Fail(ifc.error());
  addControlToDialer(d, bindControl((*ifc)->Index, (*ifc)->Name));
  return {};
}

Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc, std::string_view,
                                            std::string address, const AddrPort&) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return Fail(ifc.error());
  addControlToListenConfig(lc, bindControl((*ifc)->Index, (*ifc)->Name));
  // The address stays as given, since the device option does the restricting; the fallback version
  // returns a new one.
  return address;
}

Result<void> fallbackBindIfaceToDialer(const std::string& ifaceName, SocketDialer& d, std::string_view network,
                                       const IpAddr& destination) {
  if (!destination.Unmap().IsGlobalUnicast()) return {};
  uint16_t port = d.LocalAddr ? d.LocalAddr->Port() : 0;
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, destination, port);
  if (!local) return Fail(local.error());
  d.LocalAddr = local->ToAddrPort();
  return {};
}

Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, ListenConfig&,
                                                    std::string_view network, std::string address,
                                                    const AddrPort&) {
  uint16_t port = 0;
  if (auto hp = SplitHostPort(address)) port = parsePort(hp->port);
  // A listener has no destination, so an empty IpAddr is passed, and plain "udp" then means IPv4.
  // Of the old address only the port survives.
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, IpAddr(), port);
  if (!local) return Fail(local.error());
  return local->String();
}

Result<Addr> LookupLocalAddrFromIfaceName(const std::string& ifaceName, std::string_view network,
                                          const IpAddr& destination, uint16_t port) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return Fail(ifc.error());
  IpAddr dst = destination.Unmap();
  Result<Prefix> picked;
  if (network == "tcp4" || network == "udp4") {
    picked = (*ifc)->PickIPv4Addr(dst);
  } else if (network == "tcp6" || network == "udp6") {
    picked = (*ifc)->PickIPv6Addr(dst);
  } else if (!dst.IsValid() || dst.Is4()) {
    picked = (*ifc)->PickIPv4Addr(dst);
  } else {
    picked = (*ifc)->PickIPv6Addr(dst);
  }
  if (!picked) return Fail(picked.error());
  if (network.starts_with("tcp")) return Addr::Tcp(AddrPort(picked->Addr(), port));
  if (network.starts_with("udp")) return Addr::Udp(AddrPort(picked->Addr(), port));
  return Fail(iface::ErrAddrNotFound());
}

void bindMarkToDialer(int32_t mark, SocketDialer& d, std::string_view, const IpAddr&) {
  addControlToDialer(d, markControl(mark));
}

void bindMarkToListenConfig(int32_t mark, ListenConfig& lc, std::string_view, std::string_view) {
  addControlToListenConfig(lc, markControl(mark));
}

void printMarkWarn() {
  // Shared by the whole process, so one line is logged however many sockets fail.
  static std::once_flag once;
  std::call_once(once, [] { log::Warnln("Routing mark on socket is not supported on current platform"); });
}

}  // namespace lunvo::component::dialer
