/*
 * Builds the complete configuration from its raw YAML form, or returns the first error met. Parse
 * reads the text, and ParseRawConfig runs the section parsers in an order that matters: general
 * settings, proxies and groups, listeners, rule providers, sub-rules, rules, hosts, DNS, tun and
 * finally the sniffer. Later sections check names against what earlier ones built, for example
 * rule targets against the proxies. The new general settings are in force process-wide meanwhile,
 * so two parses must not overlap. Listeners, rules and rule providers are created through
 * Builders, which lets a caller supply other factories.
 */
#include "config/parse.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <unordered_map>

#include <ifaddrs.h>
#include <netinet/in.h>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "adapter/outboundgroup/groups.h"
#include "adapter/parser.h"
#include "adapter/provider/health_check.h"
#include "adapter/provider/provider.h"
#include "common/utils/ranges.h"
#include "config/matchers.h"
#include "constant/path.h"
#include "listener/manager/manager.h"
#include "log/log.h"
#include "rules/common/payload.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"
#include "rules/wrapper/wrapper.h"

namespace lunvo::config {

// Wires in the real factories. Tunnel is the process-wide default, which parseProxies hands on to
// the proxies and proxy providers it builds.
Builders DefaultBuilders() {
  Builders b;
  b.Listener = [](const YAML::Node& m) { return listener::ParseListener(m); };
  b.Rule = [](const std::string& k, const std::string& p, const std::string& t, const std::vector<std::string>& params,
              const rules::logic::SubRuleMapPtr& sub) { return rules::ParseRule(k, p, t, params, sub); };
  b.RuleProvider = [](const std::string& name, const YAML::Node& entry) {
    // Classical sets read their lines with the rule factory; a set never holds sub-rules.
    rules::provider::ParseFunc parse = [](const std::string& k, const std::string& p, const std::string& t,
                                          const std::vector<std::string>& params) {
      return rules::ParseRule(k, p, t, params, nullptr);
    };
    return rules::provider::ParseRuleProvider(name, entry, std::move(parse));
  };
  b.Tunnel = tunnel::DefaultTunnel();
  return b;
}

// Copies field by field and cannot fail. Tun and TuicServer are not touched here: ParseRawConfig
// fills them later, since the tun address depends on the parsed DNS section. The authentication
// entries do not pass through here either; they end up in config->Users.
GeneralConfig parseGeneral(const RawConfig& c) {
  GeneralConfig g;
  g.Port = c.Port;
  g.SocksPort = c.SocksPort;
  g.RedirPort = c.RedirPort;
  g.TProxyPort = c.TProxyPort;
  g.MixedPort = c.MixedPort;
  g.ShadowSocksConfig = c.ShadowSocksConfig;
  g.VmessConfig = c.VmessConfig;
  g.SkipAuthPrefixes = c.SkipAuthPrefixes;
  g.LanAllowedIPs = c.LanAllowedIPs;
  g.LanDisAllowedIPs = c.LanDisAllowedIPs;
  g.AllowLan = c.AllowLan;
  g.BindAddress = c.BindAddress;
  g.InboundTfo = c.InboundTfo;
  g.InboundMPTCP = c.InboundMPTCP;
  g.Mode = c.Mode;
  g.UnifiedDelay = c.UnifiedDelay;
  g.LogLevel = c.LogLevel;
  g.IPv6 = c.IPv6;
  g.Interface = c.Interface;
  g.RoutingMark = c.RoutingMark;
  g.GeoXUrl = {c.GeoXUrl.GeoIp, c.GeoXUrl.Mmdb, c.GeoXUrl.ASN, c.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = c.GeoAutoUpdate;
  g.GeoUpdateInterval = c.GeoUpdateInterval;
  g.GeodataMode = c.GeodataMode;
  g.GeodataLoader = c.GeodataLoader;
  g.GeositeMatcher = c.GeositeMatcher;
  g.TCPConcurrent = c.TCPConcurrent;
  g.FindProcessMode = c.FindProcessMode;
  g.GlobalClientFingerprint = c.GlobalClientFingerprint;
  g.GlobalUA = c.GlobalUA;
  g.ETagSupport = c.ETagSupport;
  g.KeepAliveIdle = c.KeepAliveIdle;
  g.KeepAliveInterval = c.KeepAliveInterval;
  g.DisableKeepAlive = c.DisableKeepAlive;
  return g;
}

namespace {

// A relative path with no element that climbs out, no root and no reserved device name.
bool IsLocalPath(const std::string& p) {
  if (p.empty() || p.front() == '/') return false;
  std::filesystem::path path(p);
  int depth = 0;
  for (const auto& part : path) {
    const std::string s = part.string();
    if (s == "..") {
      // The depth counts elements below the start, so climbing is allowed only as far as the path
      // has already gone down. "a/../b" goes 1, 0, 1 and passes; "a/../../b" goes 1, 0, -1 and
      // fails at the second "..", even though b follows.
      if (--depth < 0) return false;
    } else if (s != "." && !s.empty()) {
      ++depth;
    }
  }
  return true;
}

}  // namespace

// Both UI checks run before anything is copied. An empty value skips its check, because it means
// the option is not set.
Result<Controller> parseController(const RawConfig& c) {
  if (!c.ExternalUI.empty() && !constant::Path().IsSafePath(c.ExternalUI)) {
    return Fail(constant::Path().ErrNotSafePath(c.ExternalUI));
  }
  if (!c.ExternalUIName.empty() && !IsLocalPath(c.ExternalUIName)) {
    return Failf("external UI name is not local: {}", c.ExternalUIName);
  }
  Controller ctl;
  ctl.ExternalController = c.ExternalController;
  ctl.ExternalControllerTLS = c.ExternalControllerTLS;
  ctl.ExternalControllerUnix = c.ExternalControllerUnix;
  ctl.ExternalControllerPipe = c.ExternalControllerPipe;
  ctl.ExternalUI = c.ExternalUI;
  ctl.ExternalUIURL = c.ExternalUIURL;
  ctl.ExternalUIName = c.ExternalUIName;
  ctl.ExternalDohServer = c.ExternalDohServer;
  ctl.Secret = c.Secret;
  ctl.Cors.AllowOrigins = c.ExternalControllerCors.AllowOrigins;
  ctl.Cors.AllowPrivateNetwork = c.ExternalControllerCors.AllowPrivateNetwork;
  return ctl;
}

namespace {

// A node stands for a name met while reading the groups, whether group or plain proxy; isGroup
// tells them apart. inDegree counts how often groups list the name. outDegree and from are filled
// only when a loop has to be reported.
struct GroupNode {
  int inDegree = 0;
  int outDegree = 0;
  bool isGroup = false;
  YAML::Node option;
  std::vector<std::string> proxies;
  std::vector<std::string> from;
};

// The group's "name" and "proxies", read weakly as the group decoder reads them.
Result<std::pair<std::string, std::vector<std::string>>> DecodeGroupNames(const YAML::Node& m) {
  std::string name;
  if (auto n = m["name"]; n.IsDefined() && n.IsScalar()) name = n.Scalar();
  std::vector<std::string> proxies;
  if (auto p = m["proxies"]; p.IsDefined() && !p.IsNull()) {
    if (!p.IsSequence()) {
      return Fail(Error::New(fmt::format("ProxyGroup {}: 'proxies': source data must be an array or slice, got {}", name,
                                         p.IsMap() ? "map" : "string")));
    }
    for (const auto& e : p) {
      // The earlier elements were all pushed, so proxies.size() equals the index of e and the
      // message points at the right element.
      if (!e.IsScalar()) return Failf("ProxyGroup {}: 'proxies[{}]' expected type 'string'", name, proxies.size());
      proxies.push_back(e.Scalar());
    }
  }
  return std::pair{name, proxies};
}

}  // namespace

// Orders the groups so that each comes after the groups it lists, because parseProxies builds them
// in sequence. This is a topological sort that starts at the groups nobody lists and writes from
// the back. With A: [B, X] and B: [X], A goes to slot 1; that brings B's count to zero and B goes
// to slot 0, giving B, A. The caller's list is replaced only on success.
Result<void> proxyGroupsDagSort(std::vector<YAML::Node>& groups) {
  std::unordered_map<std::string, GroupNode> graph;
  std::vector<std::string> order;  // node creation order, so runs are repeatable
  auto node = [&](const std::string& name) -> GroupNode& {
    auto [it, fresh] = graph.try_emplace(name);
    if (fresh) order.push_back(name);
    return it->second;
  };
  for (const auto& g : groups) {
    auto decoded = DecodeGroupNames(g);
    if (!decoded) return Fail(decoded.error());
    auto& [name, proxies] = *decoded;
    // A node may already exist because an earlier group listed this name; only a node that is
    // itself a group makes a duplicate.
    if (auto it = graph.find(name); it != graph.end() && it->second.isGroup) {
      return Failf("ProxyGroup {}: duplicate group name", name);
    }
    GroupNode& n = node(name);
    n.isGroup = true;
    n.option = g;
    n.proxies = proxies;
    // A name listed twice in one group is counted twice here and taken off twice below, so the
    // counts still balance.
    for (const auto& p : proxies) node(p).inDegree++;
  }
  std::deque<std::string> queue;
  for (const auto& name : order) {
    if (graph[name].inDegree == 0) queue.push_back(name);
  }
  size_t index = 0;
  // Filled from its end; assigning into the caller's nodes would write through shared handles.
  std::vector<YAML::Node> sorted(groups.size());
  while (!queue.empty()) {
    std::string name = queue.front();
    queue.pop_front();
    // The node is moved out and erased before its members are visited. Whatever is left in the
    // graph after this loop never reached a count of zero, which happens only when groups form a
    // loop.
    GroupNode n = std::move(graph[name]);
    graph.erase(name);
    if (n.isGroup) {
      sorted[groups.size() - 1 - index].reset(n.option);
      ++index;
      for (const auto& p : n.proxies) {
        auto it = graph.find(p);
        if (it == graph.end()) continue;
        if (--it->second.inDegree == 0) queue.push_back(p);
      }
    }
  }
  if (graph.empty()) {
    groups = std::move(sorted);
    return {};
  }
  // A loop: peel off the nodes that only hang below it, then report what is left.
  for (const auto& name : order) {
    auto it = graph.find(name);
    if (it == graph.end() || !it->second.isGroup) continue;
    for (const auto& p : it->second.proxies) {
      auto target = graph.find(p);
      if (target == graph.end()) continue;
      // Only members still in the graph count, so a name with nothing left below it gets zero and
      // can be peeled off. With A: [B, X] and B: [A], A starts at 2 and B at 1; removing X brings
      // A to 1, and the error lists [A B].
      it->second.outDegree++;
      target->second.from.push_back(name);
    }
  }
  for (const auto& name : order) {
    if (auto it = graph.find(name); it != graph.end() && it->second.outDegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = queue.front();
    queue.pop_front();
    auto it = graph.find(name);
    if (it == graph.end()) continue;
    for (const auto& f : it->second.from) {
      auto src = graph.find(f);
      if (src != graph.end() && --src->second.outDegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::vector<std::string> left;
  for (const auto& name : order) {
    if (graph.contains(name)) left.push_back(name);
  }
  return Failf("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]", fmt::join(left, " "));
}

// A proxy names at most one dialer, so following the edges from a start gives a single chain that
// either ends or comes back to a name already on it. If a dials through b and b through a, the
// walk from a goes a, b, a and fails. The error names the start of the walk, which may only lead
// into the loop without being part of it.
Result<void> validateDialerProxies(const tunnel::Proxies& proxies) {
  std::map<std::string, std::string> edges;
  for (const auto& [name, proxy] : proxies) {
    const std::string dialer = proxy->ProxyInfo().DialerProxy;
    if (dialer.empty()) continue;
    if (!proxies.contains(dialer)) return Failf("proxy [{}] dialer-proxy [{}] not found", name, dialer);
    edges[name] = dialer;
  }
  for (const auto& [start, _] : edges) {
    std::set<std::string> path, visited;
    std::string at = start;
    while (true) {
      if (path.contains(at)) return Failf("proxy [{}] has circular dialer-proxy dependency", start);
      if (visited.contains(at)) break;
      visited.insert(at);
      path.insert(at);
      auto e = edges.find(at);
      if (e == edges.end()) break;
      at = e->second;
    }
  }
  return {};
}

// Fills one map in stages: built-ins, configured proxies, then groups. A name may be used once
// across all three, so a group cannot take a proxy's name. The raw configuration is not const
// because its group list is replaced by the sorted one.
Result<ProxiesResult> parseProxies(RawConfig& raw, const Builders& builders) {
  using namespace adapter;
  ProxiesResult out;
  auto& proxies = out.proxies;
  auto& providers = out.providers;
  proxies["DIRECT"] = NewProxy(outbound::NewDirect());
  proxies["REJECT"] = NewProxy(outbound::NewReject());
  proxies["REJECT-DROP"] = NewProxy(outbound::NewRejectDrop());
  proxies["COMPATIBLE"] = NewProxy(outbound::NewCompatible());
  proxies["PASS"] = NewProxy(outbound::NewPass());
  // Collects the names for the default provider. Proxies and then groups are appended in document
  // order, before the groups are sorted. REJECT-DROP, COMPATIBLE and PASS can be used by name but
  // are not in this list.
  std::vector<std::string> proxyList{"DIRECT", "REJECT"};
  std::vector<std::string> allProxies;
  std::vector<std::string> providerNames;

  for (size_t idx = 0; idx < raw.Proxy.size(); ++idx) {
    auto p = ParseProxy(raw.Proxy[idx], {WithTunnelForAPI(builders.Tunnel)});
    if (!p) return Fail(Errorf("proxy {}: %w", p.error(), idx));
    const std::string name = (*p)->Name();
    if (proxies.contains(name)) return Failf("proxy {} is the duplicate name", name);
    proxies[name] = *p;
    proxyList.push_back(name);
    allProxies.push_back(name);
  }
  bool hasGlobal = false;
  for (size_t idx = 0; idx < raw.ProxyGroup.size(); ++idx) {
    auto n = raw.ProxyGroup[idx]["name"];
    if (!n.IsDefined() || !n.IsScalar()) return Failf("proxy group {}: missing name", idx);
    proxyList.push_back(n.Scalar());
    if (n.Scalar() == "GLOBAL") hasGlobal = true;
  }
  if (auto r = proxyGroupsDagSort(raw.ProxyGroup); !r) return Fail(r.error());
  if (raw.ProxyProvider.IsMap()) {
    for (auto it = raw.ProxyProvider.begin(); it != raw.ProxyProvider.end(); ++it) {
      const std::string name = it->first.Scalar();
      // This name is reserved for the provider built further down, which is stored under the same
      // key.
      if (name == "default") return Failf("can not defined a provider called `{}`", name);
      auto pd = provider::ParseProxyProvider(name, it->second, builders.Tunnel);
      if (!pd) return Fail(Errorf("parse proxy provider {} error: %w", pd.error(), name));
      providers[name] = *pd;
      providerNames.push_back(name);
    }
  }
  // Sorted so that the lists handed to the groups do not depend on the order in the document.
  std::sort(allProxies.begin(), allProxies.end());
  std::sort(providerNames.begin(), providerNames.end());
  for (size_t idx = 0; idx < raw.ProxyGroup.size(); ++idx) {
    // Thanks to the sort, the groups this one lists are already in proxies when it is built.
    auto g = outboundgroup::ParseProxyGroup(raw.ProxyGroup[idx], proxies, providers, allProxies, providerNames);
    if (!g) return Fail(Errorf("proxy group[{}]: %w", g.error(), idx));
    const std::string name = (*g)->Name();
    if (proxies.contains(name)) return Failf("proxy group {}: the duplicate name", name);
    proxies[name] = NewProxy(*g);
  }
  std::vector<constant::ProxyPtr> members;
  // Names are resolved only now, because the groups among them did not exist while the list was
  // being collected.
  for (const auto& name : proxyList) {
    auto it = proxies.find(name);
    if (it == proxies.end() || it->second->Type() == constant::AdapterType::Pass) continue;
    members.push_back(it->second);
  }
  auto hc = provider::HealthCheck::New(members, "", 5000, 0, true, {});
  auto def = provider::CompatibleProvider::New("default", members, hc);
  if (!def) return Fail(def.error());
  providers["default"] = *def;
  // A group called GLOBAL in the document takes the place of the generated one; otherwise a
  // selector over the default provider is added.
  if (!hasGlobal) {
    outboundgroup::GroupCommonOption opt;
    opt.Name = "GLOBAL";
    auto global = outboundgroup::Selector::New(opt, {providers["default"]});
    if (!global) return Fail(global.error());
    proxies["GLOBAL"] = NewProxy(*global);
  }
  // Has to come last, because a dialer-proxy may name a group or GLOBAL, which are in the map only
  // now.
  if (auto r = validateDialerProxies(proxies); !r) return Fail(r.error());
  return out;
}

Result<std::map<std::string, constant::InboundListenerPtr>> parseListeners(const RawConfig& raw,
                                                                           const Builders& builders) {
  std::map<std::string, constant::InboundListenerPtr> out;
  for (size_t idx = 0; idx < raw.Listeners.size(); ++idx) {
    // A missing factory is an error only when the document has listeners, so a caller without
    // listener support can still parse other documents.
    if (!builders.Listener) return Failf("proxy {}: listeners are not available", idx);
    auto l = builders.Listener(raw.Listeners[idx]);
    if (!l) return Fail(Errorf("proxy {}: %w", l.error(), idx));
    const std::string name = (*l)->Name();
    if (out.contains(name)) return Failf("listener {} is the duplicate name", name);
    out[name] = *l;
  }
  return out;
}

// Checks the references of each line around building it: the target must be a proxy or, for
// SUB-RULE, may be a known list, and the rule sets named by the built rule must have a provider.
// The first bad line ends the parse. The format text is the label in error messages, followed by
// the index counted from 0 and the line itself.
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& lines,
                                                  const tunnel::Proxies& proxies,
                                                  const tunnel::RuleProviders& ruleProviders,
                                                  const rules::logic::SubRuleMapPtr& subRules,
                                                  const std::string& format, const Builders& builders) {
  std::vector<constant::RulePtr> out;
  out.reserve(lines.size());  // kept for the configuration's life: no growth slack
  for (size_t idx = 0; idx < lines.size(); ++idx) {
    const std::string& line = lines[idx];
    auto p = rules::common::ParseRulePayload(line, true);
    if (p.target.empty()) return Failf("{}[{}] [{}] error: format invalid", format, idx, line);
    if (!proxies.contains(p.target)) {
      if (p.keyword != "SUB-RULE") return Failf("{}[{}] [{}] error: proxy [{}] not found", format, idx, line, p.target);
      if (!subRules || !subRules->contains(p.target)) {
        return Failf("{}[{}] [{}] error: sub-rule [{}] not found", format, idx, line, p.target);
      }
    }
    auto rule = builders.Rule(p.keyword, p.payload, p.target, p.params, subRules);
    if (!rule) return Failf("{}[{}] [{}] error: {}", format, idx, line, rule.error().message());
    // The provider names come from the built rule, so this check has to follow the call to
    // builders.Rule.
    for (const auto& name : (*rule)->ProviderNames()) {
      if (!ruleProviders.contains(name)) return Failf("{}[{}] [{}] error: rule set [{}] not found", format, idx, line, name);
    }
    // The label also picks the result: the exact text "rules" gets wrapped rules, while sub-rule
    // lists pass "sub-rules[name]" and get the bare ones. Changing the label in ParseRawConfig
    // would drop the wrapping.
    if (format == "rules") {
      out.push_back(rules::wrapper::NewRuleWrapper(std::move(*rule)));
    } else {
      out.push_back(*rule);
    }
  }
  return out;
}

Result<rules::logic::SubRuleMapPtr> parseSubRules(const RawConfig& raw, const tunnel::Proxies& proxies,
                                                  const tunnel::RuleProviders& ruleProviders, const Builders& builders) {
  // Every list is known (empty) before any is parsed, so lists may refer to each other.
  auto registered = std::make_shared<rules::logic::SubRuleMap>();
  for (const auto& [name, _] : raw.SubRules) (*registered)[name] = {};
  auto result = std::make_shared<rules::logic::SubRuleMap>(*registered);
  for (const auto& [name, lines] : raw.SubRules) {
    if (name.empty()) return Fail("sub-rule name is empty");
    auto r = parseRules(lines, proxies, ruleProviders, registered, "sub-rules[" + name + "]", builders);
    if (!r) return Fail(r.error());
    (*result)[name] = std::move(*r);
  }
  // Follows SUB-RULE references depth first. The path is passed by value, so each branch keeps its
  // own trail: two lists may share a target, while a to b to a fails with [a->b->a]. The function
  // object is captured by reference so that it can call itself.
  std::function<Result<void>(const std::string&, std::vector<std::string>)> walk =
      [&](const std::string& name, std::vector<std::string> path) -> Result<void> {
    path.push_back(name);
    // The name is always a key here: the outer loop takes names from the map and a target is
    // checked before it is walked. So operator[] adds nothing while the map is being iterated.
    const auto& list = (*result)[name];
    for (size_t idx = 0; idx < list.size(); ++idx) {
      if (list[idx]->RuleType() != constant::RuleType::SubRules) continue;
      const std::string target = list[idx]->Adapter();
      if (!result->contains(target)) return Failf("sub-rule[{}:{}] error: [{}] not found", idx, name, target);
      if (std::find(path.begin(), path.end(), target) != path.end()) {
        path.push_back(target);
        return Failf("sub-rule error: circular references [{}]", fmt::join(path, "->"));
      }
      if (auto r = walk(target, path); !r) return r;
    }
    return {};
  };
  for (const auto& [name, _] : *result) {
    if (auto r = walk(name, {}); !r) return Fail(r.error());
  }
  return rules::logic::SubRuleMapPtr(result);
}

void parseTun(const RawTun& t, const DNS& dns, GeneralConfig& general) {
  Prefix base = dns.FakeIPRange && dns.FakeIPRange->IsValid() ? *dns.FakeIPRange : *Prefix::Parse("198.18.0.1/16");
  listener::config::Tun& o = general.Tun;
  o.Enable = t.Enable;
  o.Device = t.Device;
  o.Stack = t.Stack;
  o.DNSHijack = t.DNSHijack;
  o.AutoRoute = t.AutoRoute;
  o.AutoDetectInterface = t.AutoDetectInterface;
  o.MTU = t.MTU;
  o.GSO = t.GSO;
  o.GSOMaxSize = t.GSOMaxSize;
  o.Inet4Address = {Prefix(base.Addr(), 30)};
  o.Inet6Address = t.Inet6Address;
  o.IPRoute2TableIndex = t.IPRoute2TableIndex;
  o.IPRoute2RuleIndex = t.IPRoute2RuleIndex;
  o.AutoRedirect = t.AutoRedirect;
  o.AutoRedirectInputMark = t.AutoRedirectInputMark;
  o.AutoRedirectOutputMark = t.AutoRedirectOutputMark;
  o.AutoRedirectIPRoute2FallbackRuleIndex = t.AutoRedirectIPRoute2FallbackRuleIndex;
  o.LoopbackAddress = t.LoopbackAddress;
  o.StrictRoute = t.StrictRoute;
  o.RouteAddress = t.RouteAddress;
  o.RouteAddressSet = t.RouteAddressSet;
  o.RouteExcludeAddress = t.RouteExcludeAddress;
  o.RouteExcludeAddressSet = t.RouteExcludeAddressSet;
  o.IncludeInterface = t.IncludeInterface;
  o.ExcludeInterface = t.ExcludeInterface;
  o.IncludeUID = t.IncludeUID;
  o.IncludeUIDRange = t.IncludeUIDRange;
  o.ExcludeUID = t.ExcludeUID;
  o.ExcludeUIDRange = t.ExcludeUIDRange;
  o.ExcludeSrcPort = t.ExcludeSrcPort;
  o.ExcludeSrcPortRange = t.ExcludeSrcPortRange;
  o.ExcludeDstPort = t.ExcludeDstPort;
  o.ExcludeDstPortRange = t.ExcludeDstPortRange;
  o.IncludeAndroidUser = t.IncludeAndroidUser;
  o.IncludePackage = t.IncludePackage;
  o.ExcludePackage = t.ExcludePackage;
  o.IncludeMACAddress = t.IncludeMACAddress;
  o.ExcludeMACAddress = t.ExcludeMACAddress;
  o.EndpointIndependentNat = t.EndpointIndependentNat;
  o.UDPTimeout = t.UDPTimeout;
  o.DisableICMPForwarding = t.DisableICMPForwarding;
  o.FileDescriptor = t.FileDescriptor;
  o.Inet4RouteAddress = t.Inet4RouteAddress;
  o.Inet6RouteAddress = t.Inet6RouteAddress;
  o.Inet4RouteExcludeAddress = t.Inet4RouteExcludeAddress;
  o.Inet6RouteExcludeAddress = t.Inet6RouteExcludeAddress;
  o.RecvMsgX = t.RecvMsgX;
  o.SendMsgX = t.SendMsgX;
}

std::vector<component::auth::AuthUser> parseAuthentication(const std::vector<std::string>& entries) {
  std::vector<component::auth::AuthUser> users;
  for (const auto& e : entries) {
    // Split at the first ":", so the second part may contain more of them: "u:a:b" gives "u" and
    // "a:b". Entries without a ":" are skipped without an error.
    size_t colon = e.find(':');
    if (colon == std::string::npos) continue;
    users.push_back({e.substr(0, colon), e.substr(colon + 1)});
  }
  return users;
}

// Reads the Sniff map, with ports and an override per protocol, or, when that map is empty, the
// older Sniffing list, whose protocols share one port list. A filled Sniff map means that Sniffing
// and Ports are ignored. The domain and address lists go through parseDomain and parseIPCIDR and
// so accept the same references as other such lists.
Result<component::sniffer::Config> parseSniffer(const RawSniffer& raw, const tunnel::RuleProviders& ruleProviders) {
  using component::sniffer::SnifferType;
  component::sniffer::Config cfg;
  cfg.Enable = raw.Enable;
  cfg.ForceDnsMapping = raw.ForceDnsMapping;
  cfg.ParsePureIp = raw.ParsePureIp;
  auto kind = [](const std::string& name) -> std::optional<SnifferType> {
    std::string upper = name;
    // Names are compared in upper case, so "tls" and "Tls" both give TLS. The unsigned char
    // parameter matters, because toupper is undefined for negative values.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (SnifferType t : {SnifferType::TLS, SnifferType::HTTP, SnifferType::QUIC}) {
      if (String(t) == upper) return t;
    }
    return std::nullopt;
  };
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      auto ports = common::utils::NewUnsignedRangesFromList<uint16_t>(entry.Ports);
      if (!ports) return Fail(ports.error());
      auto t = kind(name);
      if (!t) return Failf("not find the sniffer[{}]", name);
      // An entry without its own override falls back to the setting of the whole section. Names
      // that differ only in case reach the same key, and the one read later wins.
      cfg.Sniffers[*t] = {entry.OverrideDest.value_or(raw.OverrideDest), std::move(*ports)};
    }
  } else {
    if (cfg.Enable && !raw.Sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    auto ports = common::utils::NewUnsignedRangesFromList<uint16_t>(raw.Ports);
    if (!ports) return Fail(ports.error());
    for (const auto& name : raw.Sniffing) {
      auto t = kind(name);
      if (!t) return Failf("not find the sniffer[{}]", name);
      // The ranges are copied and not moved, since the next protocol in the list needs them too.
      cfg.Sniffers[*t] = {raw.OverrideDest, *ports};
    }
  }
  auto force = parseDomain(raw.ForceDomain, nullptr, "sniffer.force-domain", ruleProviders);
  if (!force) return Fail(Errorf("error in force-domain, error:%w", force.error()));
  cfg.ForceDomain = std::move(*force);
  auto src = parseIPCIDR(raw.SkipSrcAddress, "sniffer.skip-src-address", ruleProviders);
  if (!src) return Fail(Errorf("error in skip-src-address, error:%w", src.error()));
  cfg.SkipSrcAddress = std::move(*src);
  auto dst = parseIPCIDR(raw.SkipDstAddress, "sniffer.skip-dst-address", ruleProviders);
  if (!dst) return Fail(Errorf("error in skip-dst-address, error:%w", dst.error()));
  cfg.SkipDstAddress = std::move(*dst);
  auto skip = parseDomain(raw.SkipDomain, nullptr, "sniffer.skip-domain", ruleProviders);
  if (!skip) return Fail(Errorf("error in skip-domain, error:%w", skip.error()));
  cfg.SkipDomain = std::move(*skip);
  return cfg;
}

// Tells whether the machine has a usable IPv6 address. A true value in SKIP_SYSTEM_IPV6_CHECK and
// a failing interface query both answer yes, so the answer is no only when the interfaces were
// read and none qualified.
bool verifyIP6() {
  if (const char* v = std::getenv("SKIP_SYSTEM_IPV6_CHECK")) {
    static const std::set<std::string> kTrue{"1", "t", "T", "TRUE", "true", "True"};
    if (kTrue.contains(v)) return true;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // The address pointer can be null for an interface without an address, so it is tested before
    // the family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
    IpAddr ip = IpAddr::FromSlice({reinterpret_cast<const uint8_t*>(&a->sin6_addr), 16}).Unmap();
    found = ip.Is6() && ip.IsGlobalUnicast();
  }
  // The loop ends through its condition and has no early return, so the list from getifaddrs is
  // freed whether or not an address was found.
  freeifaddrs(list);
  return found;
}

// Takes the raw configuration by value because the steps change it: parseProxies reorders the
// groups and the IPv6 check clears fields. On an error the half-built configuration is dropped and
// the caller gets only the error.
Result<std::unique_ptr<Config>> ParseRawConfig(RawConfig raw, const Builders& builders) {
  log::Infoln("Start initial configuration in progress");
  const auto start = std::chrono::steady_clock::now();
  auto config = std::make_unique<Config>();
  config->General = parseGeneral(raw);
  // The new general settings are in force while proxies and rules are built, and the old ones
  // come back on every way out.
  struct Restore {
    std::function<void()> fn;
    ~Restore() {
      if (fn) fn();
    }
  } restore{temporaryUpdateGeneral(config->General)};

  auto controller = parseController(raw);
  if (!controller) return Fail(controller.error());
  config->Controller = std::move(*controller);
  config->Experimental = {raw.Experimental.QUICDisableGSO, raw.Experimental.QUICDisableECN, raw.Experimental.IP4PEnable};
  config->IPTables = {raw.IPTables.Enable, raw.IPTables.InboundInterface, raw.IPTables.Bypass, raw.IPTables.DnsRedirect};
  config->NTP = {raw.NTP.Enable, raw.NTP.Server, raw.NTP.Port, raw.NTP.Interval, raw.NTP.DialerProxy, raw.NTP.WriteToSystem};
  config->Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  config->TLS = {raw.TLS.Certificate, raw.TLS.PrivateKey, raw.TLS.ClientAuthType, raw.TLS.ClientAuthCert,
                 raw.TLS.EchKey, raw.TLS.CustomTrustCert};

  auto proxies = parseProxies(raw, builders);
  if (!proxies) return Fail(proxies.error());
  config->Proxies = std::move(proxies->proxies);
  config->Providers = std::move(proxies->providers);

  auto listeners = parseListeners(raw, builders);
  if (!listeners) return Fail(listeners.error());
  config->Listeners = std::move(*listeners);

  // Read back from the control, so the log shows the settings in force during this parse.
  const General running = DefaultGeneralControl()->Get();
  log::Infoln("Geodata Loader mode: {}", running.GeodataLoader);
  log::Infoln("Geosite Matcher implementation: {}", running.GeositeMatcher);

  // Providers announce their updates on the dispatcher they are built for.
  if (auto t = std::dynamic_pointer_cast<constant::provider::Tunnel>(builders.Tunnel)) rules::provider::SetTunnel(t);
  if (raw.RuleProvider.IsMap()) {
    for (auto it = raw.RuleProvider.begin(); it != raw.RuleProvider.end(); ++it) {
      const std::string name = it->first.Scalar();
      if (!builders.RuleProvider) return Failf("rule provider {}: rule providers are not available", name);
      auto p = builders.RuleProvider(name, it->second);
      if (!p) return Fail(p.error());
      config->RuleProviders[name] = *p;
    }
  }
  // Rule providers are complete by now, because rule-set names are checked against them. Sub-rules
  // come before the top-level rules, whose SUB-RULE targets are looked up among them.
  auto subRules = parseSubRules(raw, config->Proxies, config->RuleProviders, builders);
  if (!subRules) return Fail(subRules.error());
  config->SubRules = *subRules;
  auto rules = parseRules(raw.Rule, config->Proxies, config->RuleProviders, config->SubRules, "rules", builders);
  if (!rules) return Fail(rules.error());
  config->Rules = std::move(*rules);

  auto hosts = parseHosts(raw);
  if (!hosts) return Fail(hosts.error());
  config->Hosts = std::make_shared<component::trie::DomainTrie<component::resolver::HostValue>>(std::move(*hosts));

  // Cleared before parseDNS and parseTun read them, so with IPv6 off or not available on the
  // machine neither gets the configured IPv6 values. The interfaces are not queried when IPv6 is
  // off.
  if (!raw.IPv6 || !verifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }
  FilterRuleBuilder filterRule;
  if (builders.Rule) {
    // Filter rules are built without sub-rules. The lambda borrows builders by reference, so it
    // must not be kept beyond this call.
    filterRule = [&builders](const std::string& k, const std::string& p, const std::string& t,
                             const std::vector<std::string>& params) { return builders.Rule(k, p, t, params, nullptr); };
  }
  auto dns = parseDNS(raw, config->RuleProviders, filterRule);
  if (!dns) return Fail(dns.error());
  config->DNS = std::make_shared<DNS>(std::move(*dns));

  parseTun(raw.Tun, *config->DNS, config->General);
  auto& tuic = config->General.TuicServer;
  tuic.Enable = raw.TuicServer.Enable;
  tuic.Listen = raw.TuicServer.Listen;
  tuic.Token = raw.TuicServer.Token;
  tuic.Users = raw.TuicServer.Users;
  tuic.Certificate = raw.TuicServer.Certificate;
  tuic.PrivateKey = raw.TuicServer.PrivateKey;
  tuic.CongestionController = raw.TuicServer.CongestionController;
  tuic.MaxIdleTime = raw.TuicServer.MaxIdleTime;
  tuic.AuthenticationTimeout = raw.TuicServer.AuthenticationTimeout;
  tuic.ALPN = raw.TuicServer.ALPN;
  tuic.MaxUdpRelayPacketSize = raw.TuicServer.MaxUdpRelayPacketSize;
  tuic.CWND = raw.TuicServer.CWND;

  config->Users = parseAuthentication(raw.Authentication);

  config->Tunnels = raw.Tunnels;
  for (const auto& t : config->Tunnels) {
    // A tunnel without a proxy name is accepted; a name that is given must belong to a proxy or
    // group built above.
    if (!t.Proxy.empty() && !config->Proxies.contains(t.Proxy)) return Failf("tunnel proxy {} not found", t.Proxy);
  }

  auto sniffer = parseSniffer(raw.Sniffer, config->RuleProviders);
  if (!sniffer) return Fail(sniffer.error());
  config->Sniffer = std::move(*sniffer);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log::Infoln("Initial configuration complete, total time: {}ms", ms);
  return config;
}

// An error in reading the YAML returns here, before the general settings are switched.
Result<std::unique_ptr<Config>> Parse(std::string_view yaml, const Builders& builders) {
  auto raw = UnmarshalRawConfig(yaml);
  if (!raw) return Fail(raw.error());
  return ParseRawConfig(std::move(*raw), builders);
}

}  // namespace lunvo::config
