/*
 * Turns the inbound's settings into a running adapter and takes it apart again. New first parses
 * and checks every setting, so bad text is refused before anything is started. It then brings up
 * the monitors, the dialer-side finder, the device and the network stack in that order, storing
 * each in the Listener as soon as it exists. Close undoes whatever is stored, which lets the same
 * code serve a failed start, an explicit stop and the destructor. The finder slot and the
 * resolver's blacklist are shared by the whole process, so the Listener records what it put there
 * and withdraws only that.
 */
#include "listener/tun/listener.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "common/base/clock.h"
#include "component/iface/iface.h"
#include "component/resolver/resolver.h"
#include "log/log.h"

namespace lunvo::listener::tun {
namespace {

using namespace std::chrono_literals;
namespace dialer = component::dialer;

// The family comes from each prefix's own address, not from the list it stands in: an IPv6 prefix
// written in an IPv4 list still lands in v6. Results are appended, in list order.
void splitFamilies(const std::vector<const std::vector<Prefix>*>& lists, std::vector<Prefix>& v4,
                   std::vector<Prefix>& v6) {
  for (const auto* list : lists) {
    for (const auto& p : *list) (p.Addr().Is4() ? v4 : v6).push_back(p);
  }
}

}  // namespace

int TunQueues() {
  if (const char* v = std::getenv("LUNVO_TUN_QUEUES")) {
    // atoi gives 0 for text that is no number, so "abc", "0" and "17" all fall through to the CPU
    // count below.
    const int n = std::atoi(v);
    if (n >= 1 && n <= 16) return n;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the CPUs this thread may run on, not those installed; a failed call
  // counts as one. A mask of 16 CPUs gives 4 queues, a mask of 2 gives 2.
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cpus, 1, 4);
}

// Unset and unrecognised values both read as false, so "yes" and "on" do not switch anything on.
bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

Result<DevicePtr> CreateDeviceWithRetry(DeviceLayer& layer, const DeviceOptions& options) {
  Error last;
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    const auto started = ProcessClock().Mono();
    auto device = layer.CreateDevice(options);
    if (device) return device;
    // Only the latest error is returned; those of earlier slow attempts survive in the log alone.
    last = device.error();
    // A quick failure is a refusal that another attempt will not change.
    if (ProcessClock().Mono() - started < 1s) break;
    log::Warnln("Start Tun interface timeout: {} [retrying {}/{}]", last.message(), attempt, kCreateAttempts);
  }
  return Fail(Errorf("configure tun interface: %w", last));
}

Result<ListenerPtr> New(config::Tun options, constant::Tunnel& tunnel, adapter::inbound::Additions additions,
                        DeviceLayerPtr layer) {
  // The defaults replace an empty list as a whole; a caller that passes its own additions gets
  // neither of these added.
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-TUN"), adapter::inbound::WithSpecialRules("")};
  }
  if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
  options.AutoRedirect = false;
  std::string tunName = options.Device;
  // The chosen name is written back to options too, so the stored settings, the device and the
  // finder all agree on it.
  if (options.FileDescriptor == 0 && tunName.empty()) {
    tunName = std::string(kDefaultTunName);
    options.Device = tunName;
  } else if (options.FileDescriptor > 0) {
    log::Warnln("[TUN] get tun name failed for fd {}, fallback to use tun interface name {}", options.FileDescriptor,
                tunName);
  }

  DeviceOptions dev;
  dev.Name = tunName;
  splitFamilies({&options.RouteAddress, &options.Inet4RouteAddress, &options.Inet6RouteAddress}, dev.Route4,
                dev.Route6);
  splitFamilies({&options.RouteExcludeAddress, &options.Inet4RouteExcludeAddress, &options.Inet6RouteExcludeAddress},
                dev.Exclude4, dev.Exclude6);

  auto includeUID = MergeRanges(options.IncludeUID, options.IncludeUIDRange, "parse include_uid_range", 32);
  if (!includeUID) return Fail(includeUID.error());
  auto excludeUID = MergeRanges(options.ExcludeUID, options.ExcludeUIDRange, "parse exclude_uid_range", 32);
  if (!excludeUID) return Fail(excludeUID.error());
  // Ports are widened to 32 bits so that one MergeRanges serves both user ids and ports.
  std::vector<uint32_t> srcPorts(options.ExcludeSrcPort.begin(), options.ExcludeSrcPort.end());
  std::vector<uint32_t> dstPorts(options.ExcludeDstPort.begin(), options.ExcludeDstPort.end());
  // Port bounds are 16 bits wide: a larger one is refused, never cut down to another port.
  auto srcRanges = MergeRanges(srcPorts, options.ExcludeSrcPortRange, "parse exclude_src_port_range", 16);
  if (!srcRanges) return Fail(srcRanges.error());
  auto dstRanges = MergeRanges(dstPorts, options.ExcludeDstPortRange, "parse exclude_dst_port_range", 16);
  if (!dstRanges) return Fail(dstRanges.error());
  for (const auto& text : options.IncludeMACAddress) {
    auto mac = ParseMAC(text);
    if (!mac) return Fail(Errorf("parse include_mac_address: %w", mac.error()));
    dev.IncludeMAC.push_back(*mac);
  }
  for (const auto& text : options.ExcludeMACAddress) {
    auto mac = ParseMAC(text);
    if (!mac) return Fail(Errorf("parse exclude_mac_address: %w", mac.error()));
    dev.ExcludeMAC.push_back(*mac);
  }
  // The plan is used twice: Hijack goes to the handler, and DnsServerIp to the resolver's
  // blacklist once the device exists.
  auto dns = PlanDns(options);
  if (!dns) return Fail(dns.error());

  handler::ListenerConfig hc;
  hc.Tunnel = &tunnel;
  hc.Type = constant::Type::Tun;
  hc.Additions = std::move(additions);
  auto shared = handler::NewListenerHandler(std::move(hc));
  if (!shared) return Fail(shared.error());

  auto l = std::shared_ptr<Listener>(new Listener());
  l->options_ = options;
  l->handler_ = std::make_shared<TunHandler>(*shared, dns->Hijack, options.Inet4Address, options.Inet6Address,
                                             options.DisableICMPForwarding, options.LoopbackAddress);
  l->tunName_ = tunName;
  // From here on a failure undoes what was built.
  auto fail = [&](Error e) -> Result<ListenerPtr> {
    (void)l->Close();
    return Fail(std::move(e));
  };

  if (options.AutoRoute || options.AutoDetectInterface) {
    auto network = layer->NewNetworkUpdateMonitor();
    if (!network) return fail(Errorf("start NetworkUpdateMonitor: %w", network.error()));
    // Stored before Start, so that a failed start is still closed by fail.
    l->networkUpdateMonitor_ = *network;
    if (auto s = (*network)->Start(); !s) return fail(Errorf("start NetworkUpdateMonitor: %w", s.error()));
    const bool overrideVPN = !EnvBool("DISABLE_OVERRIDE_ANDROID_VPN");
    // The callback captures nothing of the listener, so it stays valid however late a monitor
    // calls it.
    auto monitor = layer->NewDefaultInterfaceMonitor(*network, overrideVPN, [](std::string name) {
      if (!name.empty()) {
        log::Warnln("[TUN] default interface changed by monitor, => {}", name);
      } else {
        log::Errorln("[TUN] default interface lost by monitor");
      }
      component::iface::FlushCache();
      component::resolver::ResetConnection();
    });
    if (!monitor) return fail(Errorf("start DefaultInterfaceMonitor: %w", monitor.error()));
    l->defaultInterfaceMonitor_ = *monitor;
    if (auto s = (*monitor)->Start(); !s) return fail(Errorf("start DefaultInterfaceMonitor: %w", s.error()));
    if (options.AutoDetectInterface) {
      std::vector<IpAddr> own;
      for (const auto* list : {&options.Inet4Address, &options.Inet6Address}) {
        for (const auto& p : *list) own.push_back(p.Addr().Unmap());
      }
      auto finder = std::make_shared<const DialerInterfaceFinder>(tunName, *monitor, std::move(own));
      // The swap succeeds only on an empty slot, so a second auto-detecting inbound fails here
      // instead of displacing the first. The finder is in place before the device adds its routes;
      // otherwise the engine's own connections could enter the adapter in between.
      if (!dialer::GlobalInterfaceFinder().CompareAndSwap(nullptr, finder)) {
        return fail(Error::New("not allowed two tun listener using auto-detect-interface"));
      }
      // Set only after the swap succeeded, so a refused inbound never holds a finder that OnReload
      // could install later.
      l->cDialerInterfaceFinder_ = finder;
    }
  }

  dev.Inet4Address = options.Inet4Address;
  dev.Inet6Address = options.Inet6Address;
  dev.MTU = options.MTU == 0 ? kDefaultMTU : options.MTU;
  dev.GSO = options.GSO;
  dev.AutoRoute = options.AutoRoute;
  // Zero means "not set" for the table, the rule indexes and the marks, and selects the default.
  dev.TableIndex = options.IPRoute2TableIndex == 0 ? kDefaultTableIndex : options.IPRoute2TableIndex;
  dev.RuleIndex = options.IPRoute2RuleIndex == 0 ? kDefaultRuleIndex : options.IPRoute2RuleIndex;
  dev.FallbackRuleIndex = options.AutoRedirectIPRoute2FallbackRuleIndex == 0
                              ? kDefaultFallbackRuleIndex
                              : options.AutoRedirectIPRoute2FallbackRuleIndex;
  dev.InputMark = options.AutoRedirectInputMark == 0 ? kDefaultInputMark : options.AutoRedirectInputMark;
  dev.OutputMark = options.AutoRedirectOutputMark == 0 ? kDefaultOutputMark : options.AutoRedirectOutputMark;
  // The family is judged on the unmapped address, but the address is stored as given; the Linux
  // route setup unmaps it again.
  for (const auto& ip : options.LoopbackAddress) (ip.Unmap().Is4() ? dev.Loopback4 : dev.Loopback6).push_back(ip);
  dev.StrictRoute = options.StrictRoute;
  dev.IncludeInterface = options.IncludeInterface;
  dev.ExcludeInterface = options.ExcludeInterface;
  dev.IncludeUID = std::move(*includeUID);
  dev.ExcludeUID = std::move(*excludeUID);
  dev.ExcludeSrcPort = std::move(*srcRanges);
  dev.ExcludeDstPort = std::move(*dstRanges);
  dev.IncludeAndroidUser = options.IncludeAndroidUser;
  dev.IncludePackage = options.IncludePackage;
  dev.ExcludePackage = options.ExcludePackage;
  dev.Monitor = l->defaultInterfaceMonitor_;
  dev.FileDescriptor = options.FileDescriptor;
  // The kernel's TCP behind the system stack keeps several CPUs busy: its adapter reads as many
  // queues. lwIP runs on one thread, so the user-space stack reads one.
  dev.Queues = options.Stack == constant::TUNStack::GVisor ? 1 : TunQueues();
  dev.RecvMsgX = options.RecvMsgX;
  dev.SendMsgX = options.SendMsgX;

  auto device = CreateDeviceWithRetry(*layer, dev);
  if (!device) return fail(device.error());
  l->tunIf_ = std::move(*device);

  l->dnsServerIp_ = dns->DnsServerIp;
  component::resolver::AddSystemDnsBlacklist(l->dnsServerIp_);
  l->dnsBlacklisted_ = true;

  StackOptions so;
  so.Kind = options.Stack;
  // A borrowed pointer: tunIf_ keeps ownership, so the stack has to be closed before the device.
  so.Tun = l->tunIf_.get();
  so.Options = dev;
  so.EndpointIndependentNat = options.EndpointIndependentNat;
  so.UDPTimeout = std::chrono::seconds(options.UDPTimeout == 0 ? 300 : options.UDPTimeout);
  so.Handler = l->handler_;
  auto stack = layer->NewStack(std::move(so));
  if (!stack) return fail(stack.error());
  l->tunStack_ = std::move(*stack);
  if (auto s = l->tunStack_->Start(); !s) return fail(s.error());

  // With auto-detect off no finder binds connections to an interface, so the resolver starts
  // afresh now that the adapter's routes are in place.
  if (!options.AutoDetectInterface) component::resolver::ResetConnection();
  l->addrStr_ = AddressText(options, tunName);
  return l;
}

Listener::~Listener() { (void)Close(); }

Result<void> Listener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  // Set before the work, so a repeated call returns success at once, even if the first one
  // reported an error.
  closed_ = true;
  if (dnsBlacklisted_) component::resolver::RemoveSystemDnsBlacklist(dnsServerIp_);
  if (cDialerInterfaceFinder_) {
    // Only our own finder is removed; another inbound's stays.
    dialer::GlobalInterfaceFinder().CompareAndSwap(cDialerInterfaceFinder_, nullptr);
  }
  Result<void> result;
  // Every step runs even when an earlier one failed, and a later error replaces an earlier one: if
  // both stack and device fail, the device's error is returned.
  auto keep = [&](Result<void> r) {
    if (!r) result = std::move(r);
  };
  // Reverse of the build order: the stack uses the device, and the default-interface monitor
  // listens to the network monitor.
  if (tunStack_) keep(tunStack_->Close());
  if (tunIf_) keep(tunIf_->Close());
  if (defaultInterfaceMonitor_) keep(defaultInterfaceMonitor_->Close());
  if (networkUpdateMonitor_) keep(networkUpdateMonitor_->Close());
  return result;
}

void Listener::OnReload() {
  std::lock_guard lock(mu_);
  // Without auto-detect there is no finder to restore, and an occupied slot is left as it is,
  // whoever filled it.
  if (cDialerInterfaceFinder_) dialer::GlobalInterfaceFinder().CompareAndSwap(nullptr, cDialerInterfaceFinder_);
}

}  // namespace lunvo::listener::tun
