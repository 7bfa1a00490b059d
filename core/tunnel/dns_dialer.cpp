/*
 * Opens stream and packet connections to a resolver's upstream address through a fixed outbound,
 * one picked by name or by the rules, or a direct socket. Both dial methods fill a shared metadata
 * object in a set order: the address first, then the resolved IP where one is needed, then the
 * route, because the rules and outbounds read what earlier steps wrote. Connections made through
 * an outbound are logged and wrapped in a traffic tracker; direct ones are returned as the dialer
 * gives them.
 */
#include "tunnel/dns_dialer.h"

#include <fmt/format.h>

#include "common/net/helpers.h"
#include "component/dialer/dialer.h"
#include "statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace lunvo::tunnel {

namespace {

constexpr std::string_view kRules = "RULES";

// An interface name is set only when no outbound was picked, and with both empty the socket is
// direct and unbound. The rule is set only when the dispatcher chose the outbound, so logging and
// tracking get a null rule otherwise.
struct Route {
  constant::ProxyAdapterPtr outbound;
  constant::RulePtr rule;
  std::string iface;  // bind the direct socket to it
};

// Resolves the destination host with the dialer's resolver when it is not an IP yet.
Task<Result<void>> resolveHost(const Context& ctx, const component::resolver::ResolverPtr& r,
                               constant::Metadata& md) {
  if (md.Resolved()) co_return Result<void>{};
  auto ip = co_await component::resolver::ResolveIPWithResolver(ctx, md.Host, r);
  if (!ip) co_return std::unexpected(ip.error());
  md.DstIP = ip->Unmap();
  co_return Result<void>{};
}

// The outbound for a name: "RULES" asks the dispatcher, a proxy of the table is used by name,
// any other name is an interface for the direct socket.
Task<Result<Route>> route(const Context& ctx, const component::resolver::ResolverPtr& r,
                          const constant::MetadataPtr& md, const std::string& name, bool resolve_for_rules) {
  Route out;
  if (name == kRules) {
    // The flag is for callers whose metadata may still hold only a name. ListenPacket passes false
    // because it has already resolved the host.
    if (resolve_for_rules) {
      auto res = co_await resolveHost(ctx, r, *md);
      if (!res) co_return std::unexpected(res.error());
    }
    auto m = co_await resolveMetadata(md);
    if (!m) co_return std::unexpected(m.error());
    out.outbound = m->proxy;
    out.rule = m->rule;
    co_return out;
  }
  auto table = ProxiesTable();
  // The table comes first, so a proxy wins over an interface of the same name.
  if (auto it = table->find(name); it != table->end()) {
    out.outbound = it->second;
    md->SpecialProxy = name;
    co_return out;
  }
  // The name is not checked against the system's interfaces here. An empty name that is not in the
  // table also ends up here, and bindTo then adds no option.
  out.iface = name;
  co_return out;
}

std::vector<component::dialer::Option> bindTo(const std::string& iface) {
  if (iface.empty()) return {};
  return {component::dialer::WithInterface(iface)};
}

}  // namespace

Error ErrUDPNotSupported(const constant::ProxyAdapter& adapter) {
  return Error::New(fmt::format("proxy adapter [{}] UDP is not supported", adapter.Name()));
}

DNSDialerPtr NewDNSDialer(component::resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                          std::string proxy_name) {
  return std::make_shared<const DNSDialer>(std::move(r), std::move(proxy_adapter), std::move(proxy_name));
}

Task<Result<NetConnPtr>> DNSDialer::DialContext(Context ctx, std::string network, std::string address) const {
  auto md = std::make_shared<constant::Metadata>();
  md->Type = constant::Type::Inner;
  // A substring match, so tcp4 and tcp6 count as TCP too; anything else is treated as UDP.
  const bool tcp = network.find("tcp") != std::string::npos;
  md->NetWork = tcp ? constant::NetWork::TCP : constant::NetWork::UDP;
  if (auto r = md->SetRemoteAddress(address); !r) co_return std::unexpected(r.error());
  // UDP needs the IP early, because both the bound remote address and the direct target are built
  // from it. For TCP the name can be left to the outbound or the dialer.
  if (!tcp) {
    auto res = co_await resolveHost(ctx, r_, *md);
    if (!res) co_return std::unexpected(res.error());
  }
  Route rt;
  rt.outbound = proxy_adapter_;
  // A fixed adapter takes precedence and the name is then ignored. With neither, the route stays
  // empty and the dial is direct.
  if (!proxy_adapter_ && !proxy_name_.empty()) {
    auto got = co_await route(ctx, r_, md, proxy_name_, true);
    if (!got) co_return std::unexpected(got.error());
    rt = std::move(*got);
  }
  if (!tcp) {
    if (rt.outbound) {
      if (!rt.outbound->SupportUDP()) co_return std::unexpected(ErrUDPNotSupported(*rt.outbound));
      auto pc = co_await rt.outbound->ListenPacketContext(ctx, md);
      if (!pc) {
        logMetadataErr(*md, rt.rule.get(), *rt.outbound, pc.error());
        co_return std::unexpected(pc.error());
      }
      // Logging has to come before the next line, which moves the connection into the tracker.
      logMetadata(*md, rt.rule.get(), **pc);
      auto tracked = statistic::NewUDPTracker(std::move(*pc), TrafficManager(), md, rt.rule.get(), 0, 0, false);
      // The caller asked for a connection to one address, so the packet connection is bound to
      // that remote.
      co_return common::net::NewBindPacketConn(std::move(tracked), Addr::Udp(md->AddrPort()));
    }
    const std::string target = JoinHostPort(md->DstIP.Unmap().String(), md->DstPort);
    co_return co_await component::dialer::DialContext(ctx, network, target, bindTo(rt.iface));
  }
  if (rt.outbound) {
    // For such an outbound the host is resolved first and cleared afterwards, leaving only the IP
    // to dial. Clearing it earlier would leave the lookup without a name.
    if (rt.outbound->IsL3Protocol(*md)) {
      auto res = co_await resolveHost(ctx, r_, *md);
      if (!res) co_return std::unexpected(res.error());
      md->Host.clear();
    }
    auto c = co_await rt.outbound->DialContext(ctx, md);
    if (!c) {
      logMetadataErr(*md, rt.rule.get(), *rt.outbound, c.error());
      co_return std::unexpected(c.error());
    }
    logMetadata(*md, rt.rule.get(), **c);
    co_return NetConnPtr(statistic::NewTCPTracker(std::move(*c), TrafficManager(), md, rt.rule.get(), 0, 0, false));
  }
  auto opts = bindTo(rt.iface);
  // The original address may still hold a host name, so the dialer is given the same resolver that
  // the other paths use.
  opts.push_back(component::dialer::WithResolver(r_));
  co_return co_await component::dialer::DialContext(ctx, network, address, std::move(opts));
}

Task<Result<NetPacketConnPtr>> DNSDialer::ListenPacket(Context ctx, std::string network, std::string address) const {
  auto md = std::make_shared<constant::Metadata>();
  md->Type = constant::Type::Inner;
  md->NetWork = constant::NetWork::UDP;
  if (auto r = md->SetRemoteAddress(address); !r) co_return std::unexpected(r.error());
  // Unlike a TCP dial, each path here needs the IP, so the host is resolved before a route is
  // chosen.
  auto res = co_await resolveHost(ctx, r_, *md);
  if (!res) co_return std::unexpected(res.error());
  Route rt;
  rt.outbound = proxy_adapter_;
  if (!proxy_adapter_) {
    auto got = co_await route(ctx, r_, md, proxy_name_, false);
    if (!got) co_return std::unexpected(got.error());
    rt = std::move(*got);
  }
  if (rt.outbound) {
    if (!rt.outbound->SupportUDP()) co_return std::unexpected(ErrUDPNotSupported(*rt.outbound));
    auto pc = co_await rt.outbound->ListenPacketContext(ctx, md);
    if (!pc) {
      logMetadataErr(*md, rt.rule.get(), *rt.outbound, pc.error());
      co_return std::unexpected(pc.error());
    }
    logMetadata(*md, rt.rule.get(), **pc);
    co_return NetPacketConnPtr(statistic::NewUDPTracker(std::move(*pc), TrafficManager(), md, rt.rule.get(), 0, 0, false));
  }
  // The direct packet socket gets its destination as an IP and port, and is neither logged nor
  // tracked here.
  auto d = component::dialer::NewDialer(bindTo(rt.iface));
  co_return co_await d.ListenPacket(ctx, network, "", AddrPort(md->DstIP.Unmap(), md->DstPort));
}

}  // namespace lunvo::tunnel
