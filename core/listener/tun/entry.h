#pragma once
// The "tun" entry of the listeners list: its option record (the common keys, then every key of
// the top-level tun section except "enable") and the entry that starts a TUN inbound from it.

#include <memory>
#include <string_view>

#include "common/base/error.h"
#include "common/base/netip.h"
#include "common/structure/describe.h"
#include "constant/listener.h"
#include "listener/config/tun.h"
#include "listener/inbound/base.h"
#include "listener/tun/device.h"
#include "listener/tun/listener.h"

namespace lunvo {
// Prefixes ("198.18.0.1/30") and addresses as the option decoder reads them from text.
Result<void> UnmarshalText(Prefix& p, std::string_view text);
Result<void> UnmarshalText(IpAddr& ip, std::string_view text);
}  // namespace lunvo

namespace lunvo::listener::config {
LUNVO_DESCRIBE(Tun, "inbound",
               LUNVO_FIELD(Enable, "-"),
               LUNVO_FIELD(Device, "device,omitempty"),
               LUNVO_FIELD(Stack, "stack,omitempty"),
               LUNVO_FIELD(DNSHijack, "dns-hijack,omitempty"),
               LUNVO_FIELD(AutoRoute, "auto-route,omitempty"),
               LUNVO_FIELD(AutoDetectInterface, "auto-detect-interface,omitempty"),
               LUNVO_FIELD(MTU, "mtu,omitempty"),
               LUNVO_FIELD(GSO, "gso,omitempty"),
               LUNVO_FIELD(GSOMaxSize, "gso-max-size,omitempty"),
               LUNVO_FIELD(Inet4Address, "inet4-address,omitempty"),
               LUNVO_FIELD(Inet6Address, "inet6-address,omitempty"),
               LUNVO_FIELD(IPRoute2TableIndex, "iproute2-table-index,omitempty"),
               LUNVO_FIELD(IPRoute2RuleIndex, "iproute2-rule-index,omitempty"),
               LUNVO_FIELD(AutoRedirect, "auto-redirect,omitempty"),
               LUNVO_FIELD(AutoRedirectInputMark, "auto-redirect-input-mark,omitempty"),
               LUNVO_FIELD(AutoRedirectOutputMark, "auto-redirect-output-mark,omitempty"),
               LUNVO_FIELD(AutoRedirectIPRoute2FallbackRuleIndex,
                           "auto-redirect-iproute2-fallback-rule-index,omitempty"),
               LUNVO_FIELD(LoopbackAddress, "loopback-address,omitempty"),
               LUNVO_FIELD(StrictRoute, "strict-route,omitempty"),
               LUNVO_FIELD(RouteAddress, "route-address,omitempty"),
               LUNVO_FIELD(RouteAddressSet, "route-address-set,omitempty"),
               LUNVO_FIELD(RouteExcludeAddress, "route-exclude-address,omitempty"),
               LUNVO_FIELD(RouteExcludeAddressSet, "route-exclude-address-set,omitempty"),
               LUNVO_FIELD(IncludeInterface, "include-interface,omitempty"),
               LUNVO_FIELD(ExcludeInterface, "exclude-interface,omitempty"),
               LUNVO_FIELD(IncludeUID, "include-uid,omitempty"),
               LUNVO_FIELD(IncludeUIDRange, "include-uid-range,omitempty"),
               LUNVO_FIELD(ExcludeUID, "exclude-uid,omitempty"),
               LUNVO_FIELD(ExcludeUIDRange, "exclude-uid-range,omitempty"),
               LUNVO_FIELD(ExcludeSrcPort, "exclude-src-port,omitempty"),
               LUNVO_FIELD(ExcludeSrcPortRange, "exclude-src-port-range,omitempty"),
               LUNVO_FIELD(ExcludeDstPort, "exclude-dst-port,omitempty"),
               LUNVO_FIELD(ExcludeDstPortRange, "exclude-dst-port-range,omitempty"),
               LUNVO_FIELD(IncludeAndroidUser, "include-android-user,omitempty"),
               LUNVO_FIELD(IncludePackage, "include-package,omitempty"),
               LUNVO_FIELD(ExcludePackage, "exclude-package,omitempty"),
               LUNVO_FIELD(IncludeMACAddress, "include-mac-address,omitempty"),
               LUNVO_FIELD(ExcludeMACAddress, "exclude-mac-address,omitempty"),
               LUNVO_FIELD(EndpointIndependentNat, "endpoint-independent-nat,omitempty"),
               LUNVO_FIELD(UDPTimeout, "udp-timeout,omitempty"),
               LUNVO_FIELD(DisableICMPForwarding, "disable-icmp-forwarding,omitempty"),
               LUNVO_FIELD(FileDescriptor, "file-descriptor,omitempty"),
               LUNVO_FIELD(Inet4RouteAddress, "inet4-route-address,omitempty"),
               LUNVO_FIELD(Inet6RouteAddress, "inet6-route-address,omitempty"),
               LUNVO_FIELD(Inet4RouteExcludeAddress, "inet4-route-exclude-address,omitempty"),
               LUNVO_FIELD(Inet6RouteExcludeAddress, "inet6-route-exclude-address,omitempty"),
               LUNVO_FIELD(RecvMsgX, "recvmsgx,omitempty"),
               LUNVO_FIELD(SendMsgX, "sendmsgx,omitempty"))
}  // namespace lunvo::listener::config

namespace lunvo::listener::tun {

// The option record of a "tun" entry.
struct TunOption : inbound::BaseOption, config::Tun {};
LUNVO_DESCRIBE(TunOption, "inbound", LUNVO_EMBED(inbound::BaseOption), LUNVO_EMBED(config::Tun))

// Reads a "tun" entry's map ("dns-hijack" defaults to ["0.0.0.0:53"]); the settings have Enable
// on. Listen starts the inbound on layer with the entry's name, rule and proxy; Address is the
// inbound's address text (empty before); Close closes it.
Result<constant::InboundListenerPtr> NewTunEntry(const YAML::Node& mapping, const inbound::BaseOption& base,
                                                 constant::InboundConfigPtr config,
                                                 DeviceLayerPtr layer = LinuxDeviceLayer());

}  // namespace lunvo::listener::tun
