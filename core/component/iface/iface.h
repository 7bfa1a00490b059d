#pragma once
// The table of the machine's network interfaces: a snapshot of every interface and its
// addresses, rebuilt at most every 20 seconds (or after FlushCache), with lookups by name, by
// exact local address and by longest matching prefix. A snapshot never changes after it is
// built, so readers need no lock and a caller that keeps an Interface keeps a consistent view.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"
#include "common/base/netip.h"

namespace lunvo::component::iface {

// "interface not found": no interface of that name, or no up interface owning or containing
// the address.
const Error& ErrIfaceNotFound();
// "addr not found": the interface has no usable address of the requested family.
const Error& ErrAddrNotFound();

inline constexpr unsigned kFlagUp = 1;  // bit 0 of Flags
inline constexpr std::chrono::seconds kTableLifetime{20};

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  unsigned Flags = 0;
  std::vector<Prefix> Addresses;  // in the system's order

  // One address of the interface of that family: the prefix that contains dst (link-local or
  // not), else the first one that is not link-local unicast; ErrAddrNotFound() when none.
  // dst may be unset (no destination): then the first non-link-local one.
  Result<Prefix> PickIPv4Addr(const IpAddr& dst) const;
  Result<Prefix> PickIPv6Addr(const IpAddr& dst) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;
using InterfaceMap = std::unordered_map<std::string, InterfacePtr>;

Result<InterfacePtr> ResolveInterface(const std::string& name);
Result<InterfacePtr> ResolveInterfaceByAddr(const IpAddr& addr);
// True when addr is exactly an address of an up interface.
Result<bool> IsLocalIp(const IpAddr& addr);
// Every interface whose addresses could be read, up or down, by name.
Result<std::shared_ptr<const InterfaceMap>> Interfaces();
// Drops the kept snapshot (or build error); the next lookup builds again.
void FlushCache();

// ---- The platform layer underneath: what the system reports, before it is turned into
// prefixes. Tests install their own source.

struct SystemAddress {
  enum class Kind { IpNet, Ip, Other };
  Kind kind = Kind::Other;
  std::vector<uint8_t> ip;    // 4 or 16 bytes
  std::vector<uint8_t> mask;  // IpNet only
};

struct SystemInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  unsigned Flags = 0;
  // Absent when the system could not give this interface's addresses.
  std::optional<std::vector<SystemAddress>> Addresses;
};

using InterfaceSource = std::function<Result<std::vector<SystemInterface>>()>;
// The machine's interfaces in index order (getifaddrs, with index and MTU from the kernel).
Result<std::vector<SystemInterface>> SystemInterfaces();
// Replaces the source the table is built from and flushes the table; gives the previous one.
InterfaceSource SetInterfaceSource(InterfaceSource source);

// Turns one reported address into a prefix; absent for other kinds and invalid prefixes.
std::optional<Prefix> ToPrefix(const SystemAddress& a);

}  // namespace lunvo::component::iface
