#pragma once
// The resolver front: the one place through which the engine turns names into addresses and
// reaches the DNS machinery without depending on it. It declares the `Resolver`, `Enhancer` and
// `Service` interfaces (the DNS package implements them), keeps the process-wide instances the
// control plane installs, and offers the lookup functions every dialer and outbound uses:
// static hosts first, then IP literals, then a resolver.
//
// Every process-wide item is a whole reference swapped atomically; readers take a snapshot and
// never lock, so a swap between two calls is always tolerated.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/async.h"
#include "common/base/error.h"
#include "common/base/netconn.h"
#include "common/base/netip.h"

namespace lunvo::dns {
class Msg;  // a DNS message of the DNS message library
}  // namespace lunvo::dns

namespace lunvo::component::resolver {

using IpList = std::vector<IpAddr>;
using MsgPtr = std::shared_ptr<dns::Msg>;

class Resolver {
public:
  virtual ~Resolver() = default;
  // Drops every cached answer.
  virtual void ClearCache() = 0;
  // Answers one query.
  virtual Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr m) = 0;
  // True when the resolver holds at least one main nameserver, i.e. when it may be asked.
  virtual bool Invalid() const = 0;
  virtual Task<Result<IpList>> LookupIP(Context ctx, std::string host) = 0;
  virtual Task<Result<IpList>> LookupIPv4(Context ctx, std::string host) = 0;
  virtual Task<Result<IpList>> LookupIPv6(Context ctx, std::string host) = 0;
  // Drops pooled upstream connections.
  virtual void ResetConnection() = 0;
  // The Encrypted Client Hello config list of the host's HTTPS record.
  virtual Task<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

class Enhancer {
public:
  virtual ~Enhancer() = default;
  virtual std::optional<std::string> FindHostByIP(const IpAddr& ip) = 0;
  virtual Result<void> FlushFakeIP() = 0;
  virtual bool IsFakeBroadcastIP(const IpAddr& ip) = 0;
  virtual bool IsFakeIP(const IpAddr& ip) = 0;
  virtual bool MappingEnabled() = 0;
  virtual void StoreFakePoolState() = 0;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

class Service {
public:
  virtual ~Service() = default;
  virtual Task<Result<MsgPtr>> ServeMsg(Context ctx, MsgPtr m) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Fixed errors of the package.
const Error& ErrIPNotFound();     // "couldn't find ip"
const Error& ErrIPVersion();      // "ip version error"
const Error& ErrIPv6Disabled();   // "ipv6 disabled"

// ---- process-wide instances ----------------------------------------------------------------
// The bundle of main, proxy-server and direct resolvers; none while DNS is disabled.
ResolverPtr DefaultResolver();
void SetDefaultResolver(ResolverPtr r);
// Resolves the proxies' own server names; none while DNS is disabled.
ResolverPtr ProxyServerResolver();
void SetProxyServerResolver(ResolverPtr r);
// For direct connections; none while DNS is disabled.
ResolverPtr DirectResolver();
void SetDirectResolver(ResolverPtr r);
// Asks the operating system's DNS. Holds a getaddrinfo-based resolver from process start (see
// system_resolver.h) until the DNS package installs its own.
ResolverPtr SystemResolver();
void SetSystemResolver(ResolverPtr r);
EnhancerPtr DefaultEnhancer();
void SetDefaultEnhancer(EnhancerPtr e);
ServicePtr DefaultService();
void SetDefaultService(ServicePtr s);

// IPv6 disabled engine-wide (the negation of the general setting ipv6); true at start.
bool DisableIPv6();
void SetDisableIPv6(bool disabled);
// IP4P conversion of dial targets; off at start.
bool IP4PEnabled();
void SetIP4PEnable(bool enabled);

// ---- lookups -------------------------------------------------------------------------------
// r may be null. A resolver is usable when present and its Invalid() answers true; otherwise
// SystemResolver() answers in its place.
Task<Result<IpList>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<IpList>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<IpList>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r);

// One address chosen uniformly at random; an empty lookup gives "couldn't find ip: <host>".
Task<Result<IpAddr>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<IpAddr>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r);
// An IPv4 address when there is one, else an IPv6 address; the address is returned as stored.
Task<Result<IpAddr>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r);
// The same with IPv6 first.
Task<Result<IpAddr>> ResolveIPPrefer6WithResolver(Context ctx, std::string host, ResolverPtr r);
// ResolveIPWithResolver with the default resolver.
Task<Result<IpAddr>> ResolveIP(Context ctx, std::string host);
// ResolveECH of r when usable, else of the system resolver.
Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context ctx, std::string host,
                                                          ResolverPtr r);

// Splits addresses into IPv4 (IPv4 and IPv4-mapped, as stored) and IPv6.
std::pair<IpList, IpList> SortationAddr(const IpList& ips);

// When the switch is on and ip lies in 2001:0000::/32, the IPv4 address of bytes 12-15 and the
// port of bytes 10-11; otherwise both unchanged. Never fails.
std::pair<IpAddr, std::string> LookupIP4P(const IpAddr& ip, std::string port);

// ---- forwarding to the installed enhancer and service --------------------------------------
std::optional<std::string> FindHostByIP(const IpAddr& ip);
bool IsFakeIP(const IpAddr& ip);
bool IsFakeBroadcastIP(const IpAddr& ip);
bool MappingEnabled();
Result<void> FlushFakeIP();
void StoreFakePoolState();
// The default DNS service's answer; "couldn't find ip" without a service.
Task<Result<MsgPtr>> ServeMsg(Context ctx, MsgPtr m);

// ClearCache / ResetConnection of the default resolver (when installed) and of the system
// resolver, each on a task of its own on the default runtime; returns at once.
void ClearCache();
void ResetConnection();

// ---- DNS relays over the default service ---------------------------------------------------
// Answers one DNS message in wire form with ServeMsg: a failure becomes a server-failure reply
// with the query's id and question; a success is made the reply to the query (its rcode kept).
// With max_size above 0 the reply is truncated to it (records dropped, truncated flag set).
// Fails only when the message does not parse or the reply cannot be packed.
Task<Result<std::vector<uint8_t>>> RelayDnsPacket(Context ctx, std::vector<uint8_t> msg, size_t max_size);
// Serves DNS over a stream (2-byte lengths) until it ends, one message at a time, each under
// its own 5 s context. A read error, a passed read deadline (read_timeout above zero) or a
// length above 16384 end the relay quietly; an unparsable message or a write error end it with
// that error. The connection is closed on every way out.
Task<Result<void>> RelayDnsConn(Context ctx, NetConnPtr conn, std::chrono::nanoseconds read_timeout);

// The set of DNS server addresses the system DNS client must skip (own mutex).
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

}  // namespace lunvo::component::resolver
