#pragma once
// Turns a DNS configuration into resolvers: one client per nameserver (shared between lists
// when two nameservers are equal), the optional EDNS client-subnet and disabled-types
// wrappers, the nameserver policies and each resolver's cache.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "constant/adapter.h"
#include "constant/rule.h"
#include "dns/resolver.h"
#include "dns/upstreams.h"

namespace lunvo::dns {

using Params = std::map<std::string, std::string>;

struct NameServer {
  std::string Net;   // "tls", "https", "quic", "dhcp", "system", "rcode", "tailscale"; else plain
  std::string Addr;  // address, URL, interface, rcode name or resolver name by kind
  constant::ProxyAdapterPtr ProxyAdapter;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;
  bool Equal(const NameServer& o) const;
};

struct Policy {
  std::string Domain;                  // a domain-trie pattern, used when Matcher is absent
  constant::DomainMatcherPtr Matcher;  // a GeoSite or rule-set matcher
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<NameServer> Main, Fallback, Default, ProxyServer, DirectServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  uint64_t IPv6Timeout = 0;  // milliseconds
  std::vector<constant::IpMatcherPtr> FallbackIPFilter;
  std::vector<constant::DomainMatcherPtr> FallbackDomainFilter;
  std::vector<Policy> NameServerPolicy, ProxyServerPolicy;
  std::string CacheAlgorithm;
  int64_t CacheSize = 0;
};

struct NewResolverResult {
  ResolverPtr Main, ProxyServer, Direct;  // the last two may be absent
};
NewResolverResult NewResolver(const Config& config);

// One client per nameserver, in order, each wrapped as its parameters ask. r resolves the
// nameservers' own host names (may be null).
DnsClients transform(const std::vector<NameServer>& servers, component::resolver::ResolverPtr r);

// The EDNS client-subnet wrapper when "ecs" holds a prefix or an address, else client itself.
DnsClientPtr warpClientWithEdns0Subnet(DnsClientPtr client, const Params& params);
// The disabled-types wrapper when "disable-ipv4", "disable-ipv6" or "disable-qtype-<n>" ask for
// it, else client itself.
DnsClientPtr warpClientWithDisableTypes(DnsClientPtr client, const Params& params);
// Puts a client-subnet option for prefix into m's OPT record (added when missing). An existing
// option is kept unless override is set; the result says whether m changed.
bool setEdns0Subnet(Msg& m, const Prefix& prefix, bool override);

// The resolver answering from the operating system's nameservers, with default_servers
// (plain UDP "ip:port") standing in when the system gives none.
std::shared_ptr<Resolvers> NewSystemResolvers(SystemClient::ConfigReader read,
                                              const std::vector<std::string>& default_servers);
// Installs NewSystemResolvers(the system's configuration, default_servers) as the resolver
// front's system resolver; the process start calls it once.
void InstallSystemResolver(const std::vector<std::string>& default_servers = {"8.8.8.8:53", "1.1.1.1:53"});

}  // namespace lunvo::dns
