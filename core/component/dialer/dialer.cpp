/*
 * Turns a network name and a "host:port" text into a stream connection or a bound packet socket. A
 * dial folds its options into one record, resolves the host into a list of addresses and hands
 * that list to a serial, parallel or dual-stack strategy. The step for one address configures its
 * own copy of the socket dialer with keep-alive, interface and mark before connecting. Packet
 * sockets are set up along the same lines through a listen configuration. Process-wide atomics
 * hold the defaults and are read while a dial runs, so a change reaches later dials made with
 * stored options too.
 */
#include "component/dialer/dialer.h"

#include "common/sockopt/reuse.h"
#include "component/dialer/bind.h"
#include "component/dialer/lookup.h"
#include "component/dialer/strategy.h"
#include "component/dialer/tfo.h"
#include "component/keepalive/keepalive.h"

// g++ 12 (under some inlining choices, e.g. with sanitizers) sees Asio's coroutine frame
// allocation (aligned_alloc) and its matching frame delete as a mismatched pair; the pair is
// Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::component::dialer {

namespace {

// DialContext reads this once, after resolving, so a switch made later does not change a dial
// whose strategy is already chosen.
common::atomic::Bool g_tcpConcurrent;

struct Resolved {
  IpList ips;
  std::string port;
};

// The network's digit selects the lookup, so "tcp4" yields no IPv6 candidates to begin with. A
// failed split is returned as it is, while a failed lookup gets the "dns resolve failed" prefix.
// Without a resolver in the options, the one for proxy servers is used.
Task<Result<Resolved>> parseAddr(Context ctx, std::string network, std::string address, ResolverPtr r) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  const auto& fns = CurrentLookupFunctions();
  if (!r) r = fns.ProxyServerResolver();
  Result<IpList> ips;
  if (network == "tcp4" || network == "udp4") {
    ips = co_await fns.LookupIPv4WithResolver(ctx, hp->host, r);
  } else if (network == "tcp6" || network == "udp6") {
    ips = co_await fns.LookupIPv6WithResolver(ctx, hp->host, r);
  } else {
    ips = co_await fns.LookupIPWithResolver(ctx, hp->host, r);
  }
  if (!ips) co_return Fail(Errorf("dns resolve failed: %w", ips.error()));
  for (auto& ip : *ips) ip = ip.Unmap();
  co_return Resolved{std::move(*ips), std::move(hp->port)};
}

// The record's interface name, else the global one, else the finder's answer for dst.
std::string interfaceNameFor(const option& opt, const IpAddr& dst) {
  if (!opt.interfaceName.empty()) return opt.interfaceName;
  if (auto name = GlobalInterfaceName().Load(); !name.empty()) return name;
  // The loaded shared pointer keeps the finder alive during the call, even if the TUN listener
  // removes it at the same moment.
  if (auto finder = GlobalInterfaceFinder().Load()) return finder->FindInterfaceName(dst);
  return {};
}

int32_t routingMarkFor(const option& opt) {
  // Zero means "not set", so a record cannot switch off a global mark by asking for 0.
  return opt.routingMark != 0 ? static_cast<int32_t>(opt.routingMark) : GlobalRoutingMark().Load();
}

}  // namespace

common::atomic::TypedValue<std::string>& GlobalInterfaceName() {
  static common::atomic::TypedValue<std::string> v;
  return v;
}

common::atomic::TypedValue<InterfaceFinderPtr>& GlobalInterfaceFinder() {
  static common::atomic::TypedValue<InterfaceFinderPtr> v;
  return v;
}

common::atomic::Int32& GlobalRoutingMark() {
  static common::atomic::Int32 v;
  return v;
}

void SetTcpConcurrent(bool concurrent) { g_tcpConcurrent.Store(concurrent); }
bool GetTcpConcurrent() { return g_tcpConcurrent.Load(); }

bool TFOUnavailable() {
  // The kernel is probed on the first call and the answer is kept for the life of the process.
  static const bool unavailable = !common::sockopt::SupportsTCPFastOpenConnect();
  return unavailable;
}

const Error& ErrNoIPAddress() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed.
  static const Error& e = *new Error(Error::New("no ip address"));
  return e;
}

const Error& ErrInvalidedNetworkStack() {
  static const Error& e = *new Error(Error::New("invalided network stack"));
  return e;
}

// Connects to a single address. The target is converted first, so a custom dialer gets the final
// address; a dialer that is not a SocketDialer then takes over completely, and the keep-alive,
// binding, mark and fast-open steps below do not apply to it.
Task<Result<NetConnPtr>> dialContext(Context ctx, std::string network, IpAddr destination, std::string port,
                                     option opt) {
  // The conversion may replace the port as well as the address, so only dst and dport may be used
  // from here on.
  auto [dst, dport] = CurrentLookupFunctions().LookupIP4P(destination, std::move(port));
  std::string address = JoinHostPort(dst.String(), dport);
  SocketDialer d;
  if (opt.netDialer) {
    if (auto* sd = dynamic_cast<const SocketDialer*>(opt.netDialer.get())) {
      d = *sd;  // the caller's dialer is never changed
    } else {
      co_return co_await opt.netDialer->DialContext(ctx, network, address);
    }
  }
  // Runs after the caller's dialer was copied into d, so the engine's keep-alive settings are
  // applied on top of that copy.
  keepalive::SetNetDialer(d);
  d.MultipathTCP = opt.mpTcp;
  if (auto name = interfaceNameFor(opt, dst); !name.empty()) {
    auto r = opt.fallbackBind ? fallbackBindIfaceToDialer(name, d, network, dst)
                              : bindIfaceToDialer(name, d, network, dst);
    if (!r) co_return Fail(r.error());
  }
  if (auto mark = routingMarkFor(opt); mark != 0) bindMarkToDialer(mark, d, network, dst);
  // With fast open nothing is connected yet: the connection is made by the first write, so a
  // refused connection shows up there and not in this result.
  if (opt.tfo && !TFOUnavailable() && network.starts_with("tcp")) {
    co_return dialTFO(co_await asio::this_coro::executor, d, network, address);
  }
  co_return co_await d.DialContext(ctx, network, address);
}

Task<Result<NetConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                     std::vector<Option> options) {
  option opt = applyOptions(options);
  if (opt.network == 4 || opt.network == 6) {
    // A pin overrides a digit already in the network: "udp4" pinned to 6 becomes "udp6". This must
    // come before parseAddr, which picks the lookup by that digit.
    network = fmt::format("{}{}", network.find("tcp") != std::string::npos ? "tcp" : "udp", opt.network);
  }
  auto resolved = co_await parseAddr(ctx, network, address, opt.resolver);
  if (!resolved) co_return Fail(resolved.error());
  bool concurrent = GetTcpConcurrent();
  IpList ips = std::move(resolved->ips);
  std::string port = std::move(resolved->port);
  if (network == "tcp" || network == "udp") {
    // Without a family preference, a concurrent dial races the addresses of both families
    // together. In the other cases the dual-stack strategy weighs the families, and the switch
    // decides how addresses within one family are tried.
    if (concurrent && opt.prefer == 0) co_return co_await parallelDialContext(ctx, network, std::move(ips), port, opt);
    dialFunc perFamily = concurrent ? dialFunc(parallelDialContext) : dialFunc(serialDialContext);
    co_return co_await dualStackDialContext(ctx, perFamily, network, std::move(ips), port, opt);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (concurrent) co_return co_await parallelDialContext(ctx, network, std::move(ips), port, opt);
    co_return co_await serialDialContext(ctx, network, std::move(ips), port, opt);
  }
  // Reached only after resolution, so a bad host is reported before a bad network.
  co_return Fail(ErrInvalidedNetworkStack());
}

Task<Result<NetPacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                            AddrPort remote, std::vector<Option> options) {
  option opt = applyOptions(options);
  ListenConfig lc;
  if (opt.addrReuse) {
    // Controls run in the order they are added: address reuse first, then the interface binding
    // and the mark.
    addControlToListenConfig(lc, [](const Context&, std::string_view, std::string_view, int fd) {
      return common::sockopt::RawConnReuseaddr(fd);
    });
  }
  IpAddr rip = remote.Addr().Unmap();
  std::string name = interfaceNameFor(opt, rip);
  // Sockets towards loopback are never bound: the loopback device is the only way there.
  if (rip.IsLoopback()) name.clear();
  if (!name.empty()) {
    auto r = opt.fallbackBind ? fallbackBindIfaceToListenConfig(name, lc, network, address, remote)
                              : bindIfaceToListenConfig(name, lc, network, address, remote);
    if (!r) co_return Fail(r.error());
    // The fallback variant returns the interface's own address with the port kept; binding by
    // index returns the text unchanged.
    address = std::move(*r);
  }
  if (auto mark = routingMarkFor(opt); mark != 0) bindMarkToListenConfig(mark, lc, network, address);
  co_return co_await lc.ListenPacket(ctx, network, address);
}

Task<Result<NetConnPtr>> Dialer::DialContext(Context ctx, std::string network, std::string address) {
  std::vector<Option> opts;  // a braced list inside co_await trips g++ 12
  opts.push_back(WithOption(Opt));
  // The dialer:: prefix is needed: inside the class the plain name would find this member instead
  // of the free function.
  co_return co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address), std::move(opts));
}

Task<Result<NetPacketConnPtr>> Dialer::ListenPacket(Context ctx, std::string network, std::string address,
                                                    AddrPort rAddrPort) {
  std::vector<Option> opts;
  opts.push_back(WithOption(Opt));
  co_return co_await dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort,
                                          std::move(opts));
}

Dialer NewDialer(std::vector<Option> options) { return Dialer(applyOptions(options)); }

common::sockopt::Control ICMPControl(IpAddr destination) {
  // The global name, finder and mark are read each time the control runs, not when it is made, so
  // one control follows later changes.
  return [destination](const Context&, std::string_view network, std::string_view address, int fd) -> Result<void> {
    // This dialer never dials. It just collects the binding and mark controls, which are then run
    // on the given descriptor.
    SocketDialer d;
    std::string name = GlobalInterfaceName().Load();
    if (name.empty()) {
      if (auto finder = GlobalInterfaceFinder().Load()) name = finder->FindInterfaceName(destination);
    }
    if (!name.empty()) {
      if (auto r = bindIfaceToDialer(name, d, network, destination); !r) return r;
    }
    if (auto mark = GlobalRoutingMark().Load(); mark != 0) bindMarkToDialer(mark, d, network, destination);
    if (d.ControlContext) return d.ControlContext(Context::Background(), network, address, fd);
    return {};
  };
}

}  // namespace lunvo::component::dialer
