/*
 * Turns the raw DNS and hosts settings into the structures the resolver uses. A nameserver text is
 * completed to a URL, cut into parts and mapped by its scheme to a transport and an address;
 * policies reuse that path and attach the servers to a domain or a matcher. parseDNS runs these
 * steps in order and then builds the fake-ip and fallback filters, which depend on the fallback
 * list parsed before them. parseHosts is separate and fills a domain trie with addresses and
 * aliases. Errors travel back as Result values, and the first one ends the parse.
 */
#include "config/dns_section.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "common/base/netip.h"
#include "common/base/strings.h"
#include "common/structure/structure.h"
#include "common/utils/string_slice.h"
#include "config/matchers.h"
#include "dns/nameserver_parser.h"
#include "log/log.h"
#include "rules/common/host.h"
#include "rules/common/ip.h"
#include "rules/common/payload.h"
#include "component/cidr/ip_cidr_set.h"

namespace lunvo::config {
namespace {

// A nameserver text cut into the URL parts the grammar reads.
struct ServerURL {
  // The user part comes without its "@" and the fragment without its "#", while the path keeps its
  // leading slash. A query survives only inside opaque.
  std::string scheme, user, host, path, fragment;  // host keeps its port and brackets
  std::string opaque;                              // everything after "scheme://"
};

Result<ServerURL> SplitURL(const std::string& text) {
  ServerURL u;
  size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return Failf("parse {:?}: missing protocol scheme", common::structure::ClipScalar(text));
  u.scheme = AsciiLower(text.substr(0, sep));
  for (char c : u.scheme) {
    // The cast matters because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Failf("parse {:?}: first path segment in URL cannot contain colon", common::structure::ClipScalar(text));
    }
  }
  u.opaque = text.substr(sep + 3);
  std::string rest = u.opaque;
  // The fragment goes first, so that a "?", "/" or "@" inside it is not taken for a query, a path
  // or a user part.
  if (size_t hash = rest.find('#'); hash != std::string::npos) {
    u.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (size_t q = rest.find('?'); q != std::string::npos) rest.resize(q);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) u.path = rest.substr(slash);
  // The last "@" ends the user part, so a user text may itself contain one.
  if (size_t at = authority.rfind('@'); at != std::string::npos) {
    u.user = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  if (authority.find_first_of(" \t\r\n") != std::string::npos) return Failf("parse {:?}: invalid character in host name", common::structure::ClipScalar(text));
  // Hostname looks for the closing bracket without testing that it was found, so a host that opens
  // with a bracket is checked here.
  if (!authority.empty() && authority.front() == '[' && authority.find(']') == std::string::npos) {
    return Failf("parse {:?}: missing ']' in host", common::structure::ClipScalar(text));
  }
  u.host = authority;
  return u;
}

// The host part without its port and brackets.
std::string Hostname(const std::string& hostport) {
  // "[::1]:53" and "[::1]" both give "::1".
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    return hostport.substr(1, close - 1);
  }
  // Only a single colon is read as a port separator: "dns.example:53" gives "dns.example", while a
  // bare IPv6 address such as "2001:db8::1" has several colons and is returned whole.
  size_t colon = hostport.find(':');
  if (colon != std::string::npos && hostport.find(':', colon + 1) == std::string::npos) return hostport.substr(0, colon);
  return hostport;
}

Result<std::string> hostWithDefaultPort(const std::string& hostport, const std::string& defPort) {
  auto hp = SplitHostPort(hostport);
  if (hp) return JoinHostPort(hp->host, hp->port);
  if (!hp.error().Is(ErrMissingPort())) return Fail(hp.error());
  return JoinHostPort(Hostname(hostport), defPort);
}

// Bare texts: "system", addresses and "host[:port]" are completed to URLs.
std::string parsePureDNSServer(const std::string& server) {
  if (server == "system") return "system://";
  if (auto ip = IpAddr::Parse(server)) {
    return ip->Is4() ? "udp://" + server : "udp://[" + server + "]";
  }
  if (server.find("://") != std::string::npos) return server;
  return "udp://" + server;
}

const std::set<std::string>& RcodeNames() {
  static const std::set<std::string> names{"success", "format_error", "server_failure", "name_error", "not_implemented",
                                           "refused"};
  return names;
}

}  // namespace

// Converts the texts in order and stops at the first bad one, naming its index. An empty input
// gives an empty list, and the result can be shorter than the input because duplicates are
// dropped.
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                     bool preferH3) {
  std::vector<dns::NameServer> out;
  for (size_t idx = 0; idx < servers.size(); ++idx) {
    const std::string text = parsePureDNSServer(servers[idx]);
    auto u = SplitURL(text);
    if (!u) return Failf("DNS NameServer[{}] format error: {}", idx, u.error().message());
    std::string proxyName;
    std::map<std::string, std::string> params;
    // The fragment is a list joined by "&": a piece without "=" names the proxy, a piece with one
    // is a parameter cut at its first "=". "PROXY&h3=true" gives proxy "PROXY" and h3 set to
    // "true". If a proxy or key is repeated, the last one wins.
    if (!u->fragment.empty()) {
      size_t start = 0;
      while (true) {
        size_t amp = u->fragment.find('&', start);
        std::string piece = u->fragment.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (size_t eq = piece.find('='); eq == std::string::npos) {
          proxyName = piece;
        } else {
          params[piece.substr(0, eq)] = piece.substr(eq + 1);
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
    }
    std::string net, addr;
    // Starts as a success holding an empty address, which is what the "system" branch relies on,
    // since it sets only net.
    Result<std::string> hp = std::string();
    const std::string& scheme = u->scheme;
    // Plain UDP is represented by an empty net, so this branch leaves it unset.
    if (scheme == "udp") {
      hp = hostWithDefaultPort(u->host, "53");
    } else if (scheme == "tcp") {
      net = "tcp";
      hp = hostWithDefaultPort(u->host, "53");
    } else if (scheme == "tls") {
      net = "tls";
      hp = hostWithDefaultPort(u->host, "853");
    } else if (scheme == "https" || scheme == "http") {
      net = "https";
      hp = hostWithDefaultPort(u->host, scheme == "https" ? "443" : "80");
      if (hp) {
        std::string rebuilt = scheme + "://";
        if (!u->user.empty()) rebuilt += u->user + "@";
        rebuilt += *hp + u->path;
        hp = rebuilt;
      }
    } else if (scheme == "quic") {
      net = "quic";
      hp = hostWithDefaultPort(u->host, "853");
    } else if (scheme == "dhcp") {
      net = "dhcp";
      hp = u->opaque;
      if (u->opaque == "system") {
        net = "system";
        hp = std::string();
      }
    } else if (scheme == "system") {
      net = "system";
    } else if (scheme == "rcode") {
      net = "rcode";
      std::string host = Hostname(u->host);
      if (!RcodeNames().contains(host)) {
        hp = Fail(Error::New(fmt::format("unsupported RCode type: {}", host)));
      } else {
        hp = host;
      }
    } else if (scheme == "tailscale" || scheme == "ts") {
      net = "tailscale";
      std::string host = Hostname(u->host);
      if (host.empty()) {
        hp = Fail(Error::New("missing Tailscale proxy name"));
      } else {
        hp = host;
      }
    } else {
      return Failf("DNS NameServer[{}] unsupport scheme: {}", idx, scheme);
    }
    // The branches leave their failures in hp, so the index prefix is added in this one place.
    if (!hp) return Failf("DNS NameServer[{}] format error: {}", idx, hp.error().message());
    addr = *hp;
    // "RULES" only fills a gap: a proxy named in the server's own fragment takes precedence over
    // respectRules.
    if (respectRules && proxyName.empty()) proxyName = "RULES";
    dns::NameServer ns;
    ns.Net = net;
    ns.Addr = addr;
    ns.ProxyName = proxyName;
    ns.Params = std::move(params);
    ns.PreferH3 = preferH3;
    if (std::none_of(out.begin(), out.end(), [&](const dns::NameServer& o) { return o.Equal(ns); })) out.push_back(std::move(ns));
  }
  return out;
}

// Hands the dns module a parser with both flags off, so servers parsed through this hook get
// neither the "RULES" default nor the HTTP/3 preference.
void RegisterNameServerParser() {
  dns::SetNameServerParser([](const std::vector<std::string>& servers) { return parseNameServer(servers, false, false); });
}

// Expands each key into one policy per domain it lists, in key order, with the servers parsed once
// per key. "geosite:cn,private" yields two policies, "geosite:cn" and "geosite:private", with
// equal server lists.
Result<std::vector<dns::Policy>> parseNameServerPolicy(const PolicyMap& policies,
                                                       const tunnel::RuleProviders& ruleProviders,
                                                       bool respectRules, bool preferH3) {
  std::vector<dns::Policy> out;
  // Keeps empty pieces and does not trim: "a,,b" gives "a", "" and "b". There is at least one
  // piece even for an empty text.
  auto split = [](std::string_view s) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t comma = s.find(',', start);
      parts.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return parts;
  };
  for (const auto& pair : policies) {
    auto texts = common::utils::ToStringSlice(pair.Value);
    if (!texts) return Fail(texts.error());
    auto servers = parseNameServer(*texts, respectRules, preferH3);
    if (!servers) return Fail(servers.error());
    const std::string& key = pair.Key;
    const std::string lower = AsciiLower(key);
    std::vector<std::string> domains;
    if (key.find(',') != std::string::npos) {
      for (const char* kind : {"geosite:", "rule-set:"}) {
        if (lower.starts_with(kind)) {
          // The prefix is recognised in any letter case, but the names are taken from the original
          // key. Text from a second colon on is cut: "rule-set:a,b:x" leaves "a,b", which becomes
          // "rule-set:a" and "rule-set:b".
          std::string_view rest = std::string_view(key).substr(key.find(':') + 1);
          rest = rest.substr(0, rest.find(':'));
          for (auto& part : split(rest)) domains.push_back(kind + part);
          break;
        }
      }
      // Still empty means that neither prefix opened the key, because split would have given at
      // least one piece. The pieces are then judged one by one in the loop below.
      if (domains.empty()) domains = split(key);
    } else if (lower.starts_with("geosite:")) {
      // Rewrites the prefix in lower case, since the loop below compares it case-sensitively:
      // "GEOSITE:cn" becomes "geosite:cn". The 8 here and the 9 below are the prefix lengths.
      domains.push_back("geosite:" + key.substr(8));
    } else if (lower.starts_with("rule-set:")) {
      domains.push_back("rule-set:" + key.substr(9));
    } else {
      domains.push_back(key);
    }
    for (auto& domain : domains) {
      dns::Policy p;
      // Copied, not moved, because the later domains of the same key need the list too.
      p.NameServers = *servers;
      // A policy gets either a Matcher or a plain Domain, never both.
      if (domain.starts_with("rule-set:")) {
        auto m = parseDomainRuleSet(domain.substr(9), "dns.nameserver-policy", ruleProviders);
        if (!m) return Fail(m.error());
        p.Matcher = *m;
      } else if (domain.starts_with("geosite:")) {
        auto m = rules::common::NewGEOSITE(domain.substr(8), "dns.nameserver-policy");
        if (!m) return Fail(m.error());
        p.Matcher = *m;
      } else {
        if (!component::trie::ValidAndSplitDomain(domain)) return Failf("DNS ResoverRule invalid domain: {}", domain);
        p.Domain = domain;
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

namespace {

// The machine's addresses for a "lan" host entry: interface networks that are neither
// loopback nor link-local unicast.
Result<std::vector<std::string>> LanAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(SysError("route ip+net", errno));
  std::vector<std::string> out;
  // The loop has no early return, so freeifaddrs below is reached whenever the list was obtained.
  // An exit added here would have to free it as well. The addresses are stored as strings and do
  // not point into the list.
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs reports interfaces without an address with a null ifa_addr.
    if (i->ifa_addr == nullptr) continue;
    IpAddr ip;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      ip = IpAddr::FromSlice({reinterpret_cast<const uint8_t*>(&a->sin_addr), 4});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip = IpAddr::FromSlice({reinterpret_cast<const uint8_t*>(&a->sin6_addr), 16});
    } else {
      continue;
    }
    if (!ip.IsValid() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
    out.push_back(ip.String());
  }
  freeifaddrs(list);
  return out;
}

// Renders a value for an error message: a scalar as its own text, a list or map in YAML flow
// style. The return copies the text before the emitter that owns it is destroyed.
std::string Printed(const YAML::Node& v) {
  if (v.IsScalar()) return v.Scalar();
  YAML::Emitter e;
  e << YAML::Flow << v;
  return e.c_str();
}

}  // namespace

Result<component::trie::DomainTrie<component::resolver::HostValue>> parseHosts(const RawConfig& cfg) {
  using component::resolver::HostValue;
  component::trie::DomainTrie<HostValue> tree;
  if (auto r = tree.Insert("localhost", component::resolver::NewHostValueByIPs({*IpAddr::Parse("127.0.0.1")})); !r) {
    log::Errorln("insert localhost to host error: {}", r.error().message());
  }
  // Hosts that are not a map count as no entries, leaving only localhost.
  if (cfg.Hosts.IsMap()) {
    for (auto it = cfg.Hosts.begin(); it != cfg.Hosts.end(); ++it) {
      const std::string domain = it->first.Scalar();
      auto values = common::utils::ToStringSlice(it->second);
      if (!values) return Fail(values.error());
      // "lan" is special only as the sole value; in a longer list it is treated like other values.
      // If the lookup fails, the error is logged and the text "lan" itself goes on to
      // NewHostValue.
      if (values->size() == 1 && (*values)[0] == "lan") {
        if (auto lan = LanAddresses()) {
          *values = std::move(*lan);
        } else {
          log::Errorln("insert lan to host error: {}", lan.error().message());
        }
      }
      auto value = component::resolver::NewHostValue(*values);
      if (!value) return Failf("{} is not a valid value", Printed(it->second));
      if (value->IsDomain) {
        // Follow the alias chain through the entries already present. A chain that comes back
        // to the key being added is a cycle; so is one that revisits any name, which a wildcard
        // entry aliasing a name under its own pattern would otherwise do for ever.
        std::set<std::string> visited;
        // The walk sees only entries added earlier, so the entry that closes a loop is the one
        // refused. With "a" aliased to "b" already stored, adding "b" aliased to "a" finds the
        // node for "a", whose alias equals the new key.
        const auto* node = tree.Search(value->Domain);
        while (node != nullptr && node->Data().IsDomain) {
          const std::string& alias = node->Data().Domain;
          if (alias == domain || !visited.insert(AsciiLower(alias)).second) {
            return Failf("{}, there is a cycle in domain name mapping", domain);
          }
          node = tree.Search(alias);
        }
      }
      // A key the trie refuses is dropped.
      (void)tree.Insert(domain, std::move(*value));
    }
  }
  tree.Optimize();
  return tree;
}

}  // namespace lunvo::config

namespace lunvo::config {
namespace {

bool IsPureIPServer(const dns::NameServer& ns) {
  if (ns.Net == "system") return true;
  if (auto hp = SplitHostPort(ns.Addr); hp && IpAddr::Parse(hp->host)) return true;
  if (ns.Addr.find("://") != std::string::npos) {
    auto u = SplitURL(ns.Addr);
    if (u && IpAddr::Parse(Hostname(u->host))) return true;
  }
  return false;
}

// Builds the rules in the order of the lines and gives up at the first bad one. A line such as
// "DOMAIN-SUFFIX,example.com,fake-ip" carries the action where a routing rule has its target.
Result<std::vector<constant::RulePtr>> parseFakeIPRules(const std::vector<std::string>& lines,
                                                        const tunnel::RuleProviders& ruleProviders,
                                                        const FilterRuleBuilder& build) {
  std::vector<constant::RulePtr> out;
  for (size_t idx = 0; idx < lines.size(); ++idx) {
    const std::string& line = lines[idx];
    auto p = rules::common::ParseRulePayload(line, true);
    // Lowered once and passed on to the builder in that form, so "Fake-IP" is accepted and becomes
    // "fake-ip".
    const std::string action = AsciiLower(p.target);
    if (action != "fake-ip" && action != "real-ip") {
      return Failf("dns.fake-ip-filter[{}] [{}] error: invalid action '{}', must be 'fake-ip' or 'real-ip'", idx, line,
                   action);
    }
    // A rule set is checked before building: it must exist, and one holding only IP ranges is
    // refused because the filter decides by domain. A classical set may mix rule types, so it
    // passes with a warning.
    if (p.keyword == "RULE-SET") {
      auto it = ruleProviders.find(p.payload);
      if (it == ruleProviders.end()) return Failf("dns.fake-ip-filter[{}] [{}] error: rule-set '{}' not found", idx, line, p.payload);
      using constant::provider::RuleBehavior;
      const RuleBehavior b = it->second->Behavior();
      if (b == RuleBehavior::IPCIDR) {
        return Failf("dns.fake-ip-filter[{}] [{}] error: rule-set behavior is {}, must be domain or classical", idx, line,
                     String(b));
      }
      if (b == RuleBehavior::Classical) {
        log::Warnln("{} provider is {}, only matching domain rules in fake-ip-filter", p.payload, String(b));
      }
    }
    // An unset builder is an error only once there is a line to build, so an empty filter list
    // works without one.
    if (!build) return Failf("dns.fake-ip-filter[{}] [{}] error: no rule factory", idx, line);
    auto rule = build(p.keyword, p.payload, action, p.params);
    if (!rule) return Fail(Errorf("dns.fake-ip-filter[{}] [{}] error: %w", rule.error(), idx, line));
    static const std::set<std::string> kAllowed{"DOMAIN",   "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX",
                                                "DOMAIN-WILDCARD", "GEOSITE", "RULE-SET", "MATCH"};
    // Comes after the build, so a keyword the builder refuses is reported with the builder's
    // error, and this check stops rules that build but are not in the allowed list.
    if (!kAllowed.contains(p.keyword)) {
      return Failf("dns.fake-ip-filter[{}] [{}] error: rule type '{}' not supported, only domain-based rules allowed", idx,
                   line, p.keyword);
    }
    out.push_back(*rule);
  }
  return out;
}

}  // namespace

// Validates and converts the whole DNS section. Of the checks, only the first looks at Enable, so
// a disabled section is still parsed and its errors are still returned. The order matters further
// down: the fake-ip and fallback steps read d.Fallback, which must be filled by then.
Result<DNS> parseDNS(const RawConfig& cfg, const tunnel::RuleProviders& ruleProviders,
                     const FilterRuleBuilder& ruleBuilder) {
  const RawDNS& raw = cfg.DNS;
  if (raw.Enable && raw.NameServer.empty()) return Fail("if DNS configuration is turned on, NameServer cannot be empty");
  if (raw.RespectRules && raw.ProxyServerNameserver.empty()) {
    return Fail("if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty");
  }
  DNS d;
  d.Enable = raw.Enable;
  d.PreferH3 = raw.PreferH3;
  d.IPv6 = raw.IPv6;
  d.IPv6Timeout = raw.IPv6Timeout;
  d.UseHosts = raw.UseHosts;
  d.UseSystemHosts = raw.UseSystemHosts;
  d.Listen = raw.Listen;
  d.EnhancedMode = raw.EnhancedMode;
  d.CacheAlgorithm = raw.CacheAlgorithm;
  d.CacheMaxSize = raw.CacheMaxSize;
  // Moves a successful result into the field, or returns the error and leaves the field untouched.
  // Being generic, it serves the server lists, policies, matchers and pools alike.
  auto assign = [](auto& field, auto result) -> Result<void> {
    if (!result) return Fail(result.error());
    field = std::move(*result);
    return {};
  };
  if (auto r = assign(d.NameServer, parseNameServer(raw.NameServer, raw.RespectRules, raw.PreferH3)); !r) return Fail(r.error());
  if (auto r = assign(d.Fallback, parseNameServer(raw.Fallback, raw.RespectRules, raw.PreferH3)); !r) return Fail(r.error());
  if (auto r = assign(d.NameServerPolicy,
                      parseNameServerPolicy(raw.NameServerPolicy, ruleProviders, raw.RespectRules, raw.PreferH3));
      !r) {
    return Fail(r.error());
  }
  // Passes false whatever raw.RespectRules says, so these servers do not get the "RULES" default
  // and use a proxy only if their own text names one. The proxy policy, direct and default lists
  // below do the same.
  if (auto r = assign(d.ProxyServerNameserver, parseNameServer(raw.ProxyServerNameserver, false, raw.PreferH3)); !r) {
    return Fail(r.error());
  }
  if (auto r = assign(d.ProxyServerPolicy,
                      parseNameServerPolicy(raw.ProxyServerNameserverPolicy, ruleProviders, false, raw.PreferH3));
      !r) {
    return Fail(r.error());
  }
  // The reverse is allowed: proxy-server nameservers may be set without a policy.
  if (!d.ProxyServerPolicy.empty() && d.ProxyServerNameserver.empty()) {
    return Fail("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  }
  if (auto r = assign(d.DirectNameServer, parseNameServer(raw.DirectNameServer, false, raw.PreferH3)); !r) {
    return Fail(r.error());
  }
  d.DirectFollowPolicy = raw.DirectNameServerFollowPolicy;
  if (raw.DefaultNameserver.empty()) return Fail("default nameserver should have at least one nameserver");
  if (auto r = assign(d.DefaultNameserver, parseNameServer(raw.DefaultNameserver, false, raw.PreferH3)); !r) {
    return Fail(r.error());
  }
  for (const auto& ns : d.DefaultNameserver) {
    if (!IsPureIPServer(ns)) return Fail("default nameserver should be pure IP");
  }
  // The range is optional, and without it d.FakeIPRange stays unset, which later means no IPv4
  // pool. Both ranges are validated in every mode, though pools are made only in fake-ip mode.
  if (!raw.FakeIPRange.empty()) {
    auto p = Prefix::Parse(raw.FakeIPRange);
    if (!p) return Failf("netip.ParsePrefix({:?}): invalid prefix", common::structure::ClipScalar(raw.FakeIPRange));
    if (!p->Addr().Is4()) return Fail("dns.fake-ip-range must be a IPv4 prefix");
    d.FakeIPRange = *p;
  }
  if (!raw.FakeIPRange6.empty()) {
    auto p = Prefix::Parse(raw.FakeIPRange6);
    if (!p) return Failf("netip.ParsePrefix({:?}): invalid prefix", common::structure::ClipScalar(raw.FakeIPRange6));
    if (!p->Addr().Is6()) return Fail("dns.fake-ip-range6 must be a IPv6 prefix");
    d.FakeIPRange6 = *p;
  }
  if (raw.EnhancedMode == constant::DNSMode::FakeIP) {
    component::trie::DomainTrie<component::trie::Empty> host;
    for (const auto& ns : d.Fallback) {
      if (IpAddr::Parse(Hostname(ns.Addr))) continue;
      (void)host.Insert(ns.Addr, {});
    }
    component::fakeip::Skipper skipper;
    skipper.Mode = raw.FakeIPFilterMode;
    // The mode decides how the same FakeIPFilter lines are read: as rules with an action, or as
    // domain entries merged with the host trie. Only one of skipper.Rules and skipper.Host is
    // filled.
    if (raw.FakeIPFilterMode == constant::FilterMode::Rule) {
      if (auto r = assign(skipper.Rules, parseFakeIPRules(raw.FakeIPFilter, ruleProviders, ruleBuilder)); !r) {
        return Fail(r.error());
      }
    } else if (auto r = assign(skipper.Host, parseDomain(raw.FakeIPFilter, &host, "dns.fake-ip-filter", ruleProviders));
               !r) {
      return Fail(r.error());
    }
    d.FakeIPSkipper = std::make_shared<FakeIPSkipperAdapter>(std::move(skipper));
    d.FakeIPTTL = raw.FakeIPTTL;
    // Makes one pool per address family, both with the same size and persistence setting; only the
    // range differs.
    auto makePool = [&](const Prefix& range) -> Result<std::shared_ptr<FakeIPPoolAdapter>> {
      component::fakeip::Options opt;
      opt.IPNet = range;
      opt.Size = 1000;
      opt.Persistence = cfg.Profile.StoreFakeIP;
      auto pool = component::fakeip::Pool::New(opt);
      if (!pool) return Fail(pool.error());
      return std::make_shared<FakeIPPoolAdapter>(*pool);
    };
    if (d.FakeIPRange) {
      if (auto r = assign(d.FakeIPPool, makePool(*d.FakeIPRange)); !r) return Fail(r.error());
    }
    if (d.FakeIPRange6) {
      if (auto r = assign(d.FakeIPPool6, makePool(*d.FakeIPRange6)); !r) return Fail(r.error());
    }
    // A pool exists only for a range that was given, so this catches fake-ip mode with neither
    // range set. One family alone is enough.
    if (!d.FakeIPPool && !d.FakeIPPool6) {
      return Fail("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
    }
  }
  // Without fallback servers the filter settings are skipped entirely, so mistakes in them are not
  // reported.
  if (!d.Fallback.empty()) {
    const RawFallbackFilter& ff = raw.FallbackFilter;
    if (ff.GeoIP) {
      auto g = rules::common::NewGEOIP(ff.GeoIPCode, "dns.fallback-filter.geoip", false, true);
      if (!g) return Fail(Errorf("load GeoIP dns fallback filter error, %w", g.error()));
      d.FallbackIPFilter.push_back(std::make_shared<rules::common::DnsFallbackFilter>(*g));
    }
    if (!ff.IPCIDR.empty()) {
      auto set = std::make_shared<component::cidr::IpCidrSet>();
      for (size_t i = 0; i < ff.IPCIDR.size(); ++i) {
        if (auto r = set->AddIpCidrForString(ff.IPCIDR[i]); !r) {
          return Fail(Errorf("DNS FallbackIP[{}] format error: %w", r.error(), i));
        }
      }
      // The ranges share one set, which is merged once after the last insertion and then added as
      // a single filter.
      if (auto r = set->Merge(); !r) return Fail(r.error());
      d.FallbackIPFilter.push_back(set);
    }
    if (!ff.Domain.empty()) {
      component::trie::DomainTrie<component::trie::Empty> t;
      for (size_t i = 0; i < ff.Domain.size(); ++i) {
        if (auto r = t.Insert(ff.Domain[i], {}); !r) return Fail(Errorf("DNS FallbackDomain[{}] format error: %w", r.error(), i));
      }
      // The list argument is empty because the domains are already in the trie, where a bad entry
      // could be reported with its index.
      auto m = parseDomain({}, &t, "dns.fallback-filter.domain", ruleProviders);
      if (!m) return Fail(m.error());
      for (auto& x : *m) d.FallbackDomainFilter.push_back(x);
    }
    if (!ff.GeoSite.empty()) {
      log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      // Each site becomes a matcher of its own, appended after those from the domain list.
      for (size_t i = 0; i < ff.GeoSite.size(); ++i) {
        auto m = rules::common::NewGEOSITE(ff.GeoSite[i], "dns.fallback-filter.geosite");
        if (!m) return Fail(Errorf("DNS FallbackGeosite[{}] format error: %w", m.error(), i));
        d.FallbackDomainFilter.push_back(*m);
      }
    }
  }
  return d;
}

}  // namespace lunvo::config
