/*
 * Looks up network interfaces by name, index or address, and picks the one an outgoing connection
 * should be bound to. The first finder works on the cached interface table; the second asks it by
 * address, falls back to the default interface monitor and rejects the adapter itself.
 */
#include "listener/tun/finder.h"

#include <net/if.h>

#include "log/log.h"

namespace lunvo::listener::tun {

namespace iface = component::iface;

Result<void> DefaultInterfaceFinder::Update() const {
  iface::FlushCache();
  auto table = iface::Interfaces();
  if (!table) return Fail(table.error());
  return {};
}

// A name the system does not know either returns the first failure without a rebuild, so bad names
// do not keep flushing the cache.
Result<iface::InterfacePtr> DefaultInterfaceFinder::ByName(const std::string& name) const {
  auto found = iface::ResolveInterface(name);
  if (found) return found;
  if (if_nametoindex(name.c_str()) == 0) return found;
  if (auto u = Update(); !u) return Fail(u.error());
  return iface::ResolveInterface(name);
}

Result<iface::InterfacePtr> DefaultInterfaceFinder::ByIndex(int index) const {
  auto scan = [index]() -> Result<iface::InterfacePtr> {
    auto table = iface::Interfaces();
    if (!table) return Fail(table.error());
    for (const auto& [name, i] : **table) {
      if (i->Index == index) return i;
    }
    return Fail(iface::ErrIfaceNotFound());
  };
  auto found = scan();
  if (found) return found;
  char name[IF_NAMESIZE];
  // The sign check comes first, as a negative index would turn into a large unsigned number in the
  // cast.
  if (index <= 0 || if_indextoname(static_cast<unsigned>(index), name) == nullptr) return found;
  if (auto u = Update(); !u) return Fail(u.error());
  return scan();
}

Result<iface::InterfacePtr> DefaultInterfaceFinder::ByAddr(const IpAddr& addr) const {
  return iface::ResolveInterfaceByAddr(addr);
}

std::string DialerInterfaceFinder::DefaultInterfaceName(const IpAddr& addr) const {
  if (auto i = DefaultInterfaceFinder().ByAddr(addr)) return (*i)->Name;
  if (monitor_) {
    if (auto name = monitor_->DefaultInterfaceName()) return *name;
  }
  return {};
}

std::string DialerInterfaceFinder::FindInterfaceName(const IpAddr& destination) const {
  const std::string dest = destination.String();
  for (const IpAddr& ip : own_) {
    if (ip == destination.Unmap()) {
      log::Debugln("[TUN] Auto detect interface for {} --> the adapter's own address, not bound", dest);
      return {};
    }
  }
  for (const IpAddr& candidate : {destination, IpAddr::V4(0u), *IpAddr::Parse("::")}) {
    std::string name = DefaultInterfaceName(candidate);
    if (name == tunName_) {
      log::Warnln("[TUN] Auto detect interface for {} get same name with tun", dest);
    } else if (name.empty() || name == "<nil>") {
      log::Warnln("[TUN] Auto detect interface for {} get empty name.", dest);
    } else {
      log::Debugln("[TUN] Auto detect interface for {} --> {}", dest, name);
      return name;
    }
  }
  log::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback", dest);
  // Not empty, because an empty name would leave the socket unbound and free to be routed into the
  // adapter.
  return "<invalid>";
}

}  // namespace lunvo::listener::tun
