/*
 * Keeps one process-wide snapshot of the network interfaces and answers lookups from it. Each
 * lookup calls getCache, which under a lock returns the kept result or has build turn the source's
 * report into three indexes: by name, by exact address and by prefix. The caller gets a shared
 * pointer and searches after the lock is released, so a snapshot may be replaced while others
 * still read it. Picking an address of an interface needs no snapshot, just the Interface itself.
 */
#include "component/iface/iface.h"

#include <bit>
#include <map>
#include <mutex>

#include "common/base/clock.h"

namespace lunvo::component::iface {

namespace {

// Longest-prefix match: one exact-match map per prefix length, searched from the longest.
class PrefixTable {
public:
  void Insert(const Prefix& p, InterfacePtr v) {
    auto& byLen = p.Addr().Is4() ? v4_ : v6_;
    byLen[p.Bits()][p.Masked().Addr()] = std::move(v);  // a later entry replaces an earlier one
  }
  InterfacePtr Lookup(const IpAddr& a) const {
    const auto& byLen = a.Is4() ? v4_ : v6_;
    for (const auto& [bits, entries] : byLen) {
      auto it = entries.find(Prefix(a, bits).Masked().Addr());
      if (it != entries.end()) return it->second;
    }
    return nullptr;
  }

private:
  std::map<int, std::unordered_map<IpAddr, InterfacePtr>, std::greater<int>> v4_, v6_;
};

struct IfaceCache {
  InterfaceMap ifMapByName;
  std::unordered_map<IpAddr, InterfacePtr> ifMapByAddr;
  PrefixTable ifTable;
};
using CachePtr = std::shared_ptr<const IfaceCache>;

// The kept result of the last build, snapshot or error, held for kTableLifetime.
struct Single {
  std::mutex mu;
  InterfaceSource source = SystemInterfaces;  // guarded by mu
  std::optional<Result<CachePtr>> result;     // guarded by mu
  MonoTime built_at{};                        // guarded by mu
};
Single& single() {
  static Single s;
  return s;
}

// The table's keys are made from raw address bytes and carry no zone, so "fe80::1%eth0" has to be
// looked up as "fe80::1".
IpAddr withoutZone(const IpAddr& a) { return a.Zone().empty() ? a : a.WithZone(""); }

Result<CachePtr> build(const InterfaceSource& source) {
  auto list = source();
  if (!list) return Fail(list.error());
  auto cache = std::make_shared<IfaceCache>();
  for (const auto& si : *list) {
    // Absent is not the same as empty: an interface with an empty list still gets a record and is
    // found by name.
    if (!si.Addresses) continue;
    auto rec = std::make_shared<Interface>();
    rec->Index = si.Index;
    rec->MTU = si.MTU;
    rec->Name = si.Name;
    rec->HardwareAddr = si.HardwareAddr;
    rec->Flags = si.Flags;
    for (const auto& a : *si.Addresses) {
      if (auto p = ToPrefix(a)) rec->Addresses.push_back(*p);
    }
    InterfacePtr ptr = rec;
    // Entered before the flag is tested, so an interface that is down resolves by name but not by
    // address.
    cache->ifMapByName[si.Name] = ptr;
    if (si.Flags & kFlagUp) {
      for (const auto& p : ptr->Addresses) {
        cache->ifMapByAddr[p.Addr()] = ptr;
        cache->ifTable.Insert(p, ptr);
      }
    }
  }
  return CachePtr(std::move(cache));
}

// Builds on the caller's thread at most once per lifetime; callers arriving during a build
// wait on the lock and take its result. The build is a few system calls, never an await.
Result<CachePtr> getCache() {
  auto& s = single();
  std::lock_guard lk(s.mu);
  auto now = ProcessClock().Mono();
  // At exactly kTableLifetime the result is too old and is built again. A held error is returned
  // the same way as a snapshot.
  if (s.result && now - s.built_at < kTableLifetime) return *s.result;
  s.result = build(s.source);
  // The clock is read again so that the lifetime counts from the end of the build, however long it
  // took.
  s.built_at = ProcessClock().Mono();
  return *s.result;
}

Result<Prefix> pickIPAddr(const Interface& iface, const IpAddr& dst, bool (*family)(const IpAddr&)) {
  std::optional<Prefix> fallback;
  for (const auto& p : iface.Addresses) {
    if (!family(p.Addr())) continue;
    if (!fallback && !p.Addr().IsLinkLocalUnicast()) {
      fallback = p;
      if (!dst.IsValid()) break;
    }
    if (dst.IsValid() && p.Contains(dst)) return p;
  }
  if (fallback) return *fallback;
  return Fail(ErrAddrNotFound());
}

int leadingOnes(const std::vector<uint8_t>& mask) {
  int ones = 0;
  bool zeroSeen = false;
  for (uint8_t b : mask) {
    for (int i = 7; i >= 0; --i) {
      bool bit = (b >> i) & 1;
      if (bit && zeroSeen) return 0;  // not a run of ones followed by zeros
      if (bit) ++ones; else zeroSeen = true;
    }
  }
  return ones;
}

}  // namespace

const Error& ErrIfaceNotFound() {
  // Allocated and never freed, so the reference stays valid even while other static objects are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("interface not found"));
  return e;
}

const Error& ErrAddrNotFound() {
  static const Error& e = *new Error(Error::New("addr not found"));
  return e;
}

std::optional<Prefix> ToPrefix(const SystemAddress& a) {
  if (a.kind == SystemAddress::Kind::Other) return std::nullopt;
  IpAddr ip = IpAddr::FromSlice(a.ip);
  if (!ip.IsValid()) return std::nullopt;
  if (a.kind == SystemAddress::Kind::Ip) {
    ip = ip.Unmap();
    return Prefix(ip, ip.BitLen());
  }
  if (a.mask.size() == 4) ip = ip.Unmap();
  int ones = leadingOnes(a.mask);
  // A 16-byte mask of all ones on a 4-byte address counts 128 against 32 bits and gives no prefix.
  if (ones > ip.BitLen()) return std::nullopt;
  return Prefix(ip, ones);
}

Result<Prefix> Interface::PickIPv4Addr(const IpAddr& dst) const {
  return pickIPAddr(*this, dst, [](const IpAddr& a) { return a.Is4(); });
}

Result<Prefix> Interface::PickIPv6Addr(const IpAddr& dst) const {
  return pickIPAddr(*this, dst, [](const IpAddr& a) { return a.IsValid() && !a.Is4(); });
}

Result<InterfacePtr> ResolveInterface(const std::string& name) {
  auto c = getCache();
  if (!c) return Fail(c.error());
  auto it = (*c)->ifMapByName.find(name);
  if (it == (*c)->ifMapByName.end()) return Fail(ErrIfaceNotFound());
  return it->second;
}

Result<InterfacePtr> ResolveInterfaceByAddr(const IpAddr& addr) {
  auto c = getCache();
  if (!c) return Fail(c.error());
  IpAddr a = withoutZone(addr);
  // The exact owner goes first: when two interfaces share a network, the prefix table knows just
  // the later one.
  if (auto it = (*c)->ifMapByAddr.find(a); it != (*c)->ifMapByAddr.end()) return it->second;
  if (auto p = (*c)->ifTable.Lookup(a)) return p;
  return Fail(ErrIfaceNotFound());
}

Result<bool> IsLocalIp(const IpAddr& addr) {
  auto c = getCache();
  if (!c) return Fail(c.error());
  return (*c)->ifMapByAddr.contains(withoutZone(addr));
}

Result<std::shared_ptr<const InterfaceMap>> Interfaces() {
  auto c = getCache();
  if (!c) return Fail(c.error());
  // The pointer aims at the map inside the snapshot but shares ownership of the whole snapshot,
  // which lives as long as the caller holds it.
  return std::shared_ptr<const InterfaceMap>(*c, &(*c)->ifMapByName);
}

void FlushCache() {
  auto& s = single();
  std::lock_guard lk(s.mu);
  s.result.reset();
}

InterfaceSource SetInterfaceSource(InterfaceSource source) {
  auto& s = single();
  std::lock_guard lk(s.mu);
  auto prev = std::move(s.source);
  // An empty function puts the system's own source back.
  s.source = source ? std::move(source) : InterfaceSource(SystemInterfaces);
  s.result.reset();
  return prev;
}

}  // namespace lunvo::component::iface
