// The Linux side of the interface table: getifaddrs gives each interface's link-layer entry
// (hardware address, flags) and its IPv4 and IPv6 addresses with masks; the kernel gives the
// index and the MTU.
#include "component/iface/iface.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lunvo::component::iface {

namespace {

// Gives the address bytes in network order, or nothing for a null pointer or another family. The
// caller relies on the empty result to tell that an address has no netmask.
std::vector<uint8_t> bytesOf(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    auto* p = reinterpret_cast<const uint8_t*>(&in->sin6_addr);
    return {p, p + 16};
  }
  return {};
}

int mtuOf(int sock, const std::string& name) {
  if (sock < 0) return 0;
  ifreq req{};
  // strncpy adds no terminator when it fills its limit. The zeroed struct and the limit of one
  // less than the field keep the last byte 0.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // A failed query gives an MTU of 0 and does not fail the listing.
  if (::ioctl(sock, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

}  // namespace

Result<std::vector<SystemInterface>> SystemInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    return Fail(Error::FromCode(fmt::format("route ip+net: getifaddrs: {}", std::strerror(err)), ErrnoCode(err)));
  }
  std::vector<SystemInterface> out;
  // getifaddrs gives one entry per address, so entries with the same name are merged into one
  // record. The reference holds until the next new record, as emplace_back may move the vector's
  // storage; the loop therefore fetches it afresh for each entry.
  auto find = [&](const char* name) -> SystemInterface& {
    for (auto& i : out) {
      if (i.Name == name) return i;
    }
    auto& i = out.emplace_back();
    i.Name = name;
    i.Addresses.emplace();
    return i;
  };
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    auto& rec = find(it->ifa_name);
    rec.Flags = it->ifa_flags;
    // An entry without an address still adds its name and flags.
    if (!it->ifa_addr) continue;
    int fam = it->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      rec.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      rec.Index = ll->sll_ifindex;
    } else if (fam == AF_INET || fam == AF_INET6) {
      SystemAddress a;
      a.ip = bytesOf(it->ifa_addr);
      a.mask = bytesOf(it->ifa_netmask);
      // Without a mask the address later becomes a prefix of its full length, such as /32.
      a.kind = a.mask.empty() ? SystemAddress::Kind::Ip : SystemAddress::Kind::IpNet;
      rec.Addresses->push_back(std::move(a));
    }
  }
  ::freeifaddrs(head);
  // Serves only as a handle for the MTU queries; if it cannot be opened, mtuOf returns 0 for each
  // interface.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& rec : out) {
    // Real indexes start at 1, so 0 means that no link-layer entry supplied one. if_nametoindex
    // also gives 0 when it fails.
    if (rec.Index == 0) rec.Index = static_cast<int>(::if_nametoindex(rec.Name.c_str()));
    rec.MTU = mtuOf(sock, rec.Name);
  }
  if (sock >= 0) ::close(sock);
  // Stable, so records with equal indexes, such as several left at 0, stay in the order they were
  // reported.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return out;
}

}  // namespace lunvo::component::iface
