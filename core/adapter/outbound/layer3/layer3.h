#pragma once
// What the layer-3 outbounds (those that carry IP packets: WireGuard, OpenVPN, MASQUE) share:
// their local-address options, the network stack device that holds those addresses, the
// optional DNS through the tunnel, and the dial, packet-listen and resolve paths into the stack.
// An adapter derives from Layer3Adapter, gives it its stack device (SetDevice) and its DNS
// settings (SetOwnDNS, after the adapter is owned by a shared pointer), and implements Start,
// its lazy start routine; the tunnel itself is the adapter's own.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/base/atomic_shared_ptr.h"
#include "component/netstack/device.h"

namespace lunvo::adapter::outbound::layer3 {

using component::netstack::DevicePtr;

// The local prefixes from the "ip" and "ipv6" options: an address without "/" is one host
// ("/32", "/128"); the IPv4 prefix comes first. parse4 and parse6 give the adapter's own error
// for a text that is not a prefix; neither option given is "missing local address". The
// addresses are kept as parsed (an IPv4-mapped IPv6 address stays one).
Result<std::vector<Prefix>> LocalPrefixes(std::string_view ip, std::string_view ipv6,
                                          const std::function<Error(const std::string&)>& parse4,
                                          const std::function<Error(const std::string&)>& parse6);

// True when some local prefix's address, unmapped, is not IPv4.
bool HasIPv6(const std::vector<Prefix>& prefixes);

// The network dialer over a stack device: "host:port" (an IP literal; the engine dialer has
// resolved names before) to the device's TCP dial, IPv4-mapped addresses unmapped first. The
// only way the engine dialer reaches the stack.
class StackNetDialer final : public dialer::NetDialer {
public:
  explicit StackNetDialer(DevicePtr device) : device_(std::move(device)) {}
  Task<Result<NetConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) const override;

private:
  DevicePtr device_;
};

// Builds a resolver whose main nameservers are read from dns with the profile's nameserver
// grammar (its error returned unchanged), each sending its queries through via, with the given
// IPv6 switch. The DNS layer sits above the adapters, so the engine installs it at start.
using OwnResolverBuilder = std::function<Result<component::resolver::ResolverPtr>(
    const std::vector<std::string>& dns, constant::ProxyAdapterPtr via, bool ipv6)>;
void SetOwnResolverBuilder(OwnResolverBuilder builder);

class Layer3Adapter : public Base {
public:
  explicit Layer3Adapter(BaseOption opt) : Base(std::move(opt)) {}

  // The adapter's lazy start; its error is every dial's.
  virtual Task<Result<void>> Start(Context ctx) = 0;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  // With no destination IP, or with an own resolver, a destination host is resolved (through
  // the tunnel when the resolver is the adapter's own) and replaces the destination IP.
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  // Drops the own resolver (its nameservers hold the adapter) and closes the device.
  Result<void> Close() override;

  // The own resolver exists only when remoteDnsResolve is set and dns is not empty: built by
  // the installed builder with this adapter as every nameserver's way out, and ipv6.
  Result<void> SetOwnDNS(bool remoteDnsResolve, const std::vector<std::string>& dns, bool ipv6);
  component::resolver::ResolverPtr OwnResolver() const { return ownResolver_.load(); }

  // An adapter whose tunnel restarts replaces its device while dials read it.
  void SetDevice(DevicePtr device) { device_.store(std::move(device)); }
  DevicePtr Device() const { return device_.load(); }

private:
  // The own resolver, else the engine's default one.
  component::resolver::ResolverPtr resolverForDial() const;

  AtomicSharedPtr<component::netstack::Device> device_;
  // Read by every dial, dropped by Close.
  AtomicSharedPtr<component::resolver::Resolver> ownResolver_;
};

}  // namespace lunvo::adapter::outbound::layer3
