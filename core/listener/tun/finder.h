#pragma once
// The interface finders of the TUN inbound: the table lookups the device layer uses, and the
// finder the dialer consults so that the engine's own connections leave by the physical
// interface instead of looping into the adapter.

#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/netip.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "listener/tun/device.h"

namespace lunvo::listener::tun {

class DefaultInterfaceFinder {
public:
  // Rebuilds the interface table.
  Result<void> Update() const;
  // A name or index the system knows but the table lacks gets one rebuild.
  Result<component::iface::InterfacePtr> ByName(const std::string& name) const;
  Result<component::iface::InterfacePtr> ByIndex(int index) const;
  Result<component::iface::InterfacePtr> ByAddr(const IpAddr& addr) const;
};

class DialerInterfaceFinder final : public component::dialer::InterfaceFinder {
public:
  // own: the adapter's own addresses.
  DialerInterfaceFinder(std::string tunName, DefaultInterfaceMonitorPtr monitor, std::vector<IpAddr> own = {})
      : tunName_(std::move(tunName)), monitor_(std::move(monitor)), own_(std::move(own)) {}
  // The interface owning or containing addr, else the monitor's default interface, else empty.
  std::string DefaultInterfaceName(const IpAddr& addr) const;
  // Never the adapter: "<invalid>" when no other interface fits, so a dial fails at binding.
  // Empty (no binding) for one of the adapter's own addresses: the machine delivers those
  // locally before any policy rule, and a socket bound elsewhere could not reach them.
  std::string FindInterfaceName(const IpAddr& addr) const override;

private:
  std::string tunName_;
  DefaultInterfaceMonitorPtr monitor_;
  std::vector<IpAddr> own_;
};

}  // namespace lunvo::listener::tun
