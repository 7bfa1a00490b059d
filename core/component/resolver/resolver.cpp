/*
 * Keeps the process-wide resolvers, enhancer and DNS service, and turns host names into addresses
 * through them. The Lookup functions try the static hosts table first, then mostly address
 * literals, then the given resolver or the system one in its place. The Resolve functions hand
 * such a lookup to pickOne, which reduces the list to one address. Shared state lives in
 * atomically swapped holders, two atomic switches and a mutex-guarded blacklist; callers work on
 * the snapshot they loaded, so an instance may be replaced while a lookup is running.
 */
#include "component/resolver/resolver.h"

#include <atomic>

#include "common/base/atomic_shared_ptr.h"
#include <mutex>
#include <random>
#include <set>

#include <boost/asio/post.hpp>

#include "component/resolver/hosts.h"
#include "component/resolver/system_resolver.h"
#include "log/log.h"

namespace lunvo::component::resolver {

namespace {

// Holds one replaceable instance. load returns a shared_ptr, so an object a caller has loaded
// stays alive after another thread stores a new one.
template <typename T>
class Holder {
public:
  explicit Holder(std::shared_ptr<T> initial = nullptr) : p_(std::move(initial)) {}
  std::shared_ptr<T> load() const { return p_.load(); }
  void store(std::shared_ptr<T> v) { p_.store(std::move(v)); }

private:
  AtomicSharedPtr<T> p_;
};

// Function-local statics are built on first use and thread-safely, so code running during static
// initialization can call these accessors too.
Holder<Resolver>& defaultResolver() { static Holder<Resolver> h; return h; }
Holder<Resolver>& proxyServerResolver() { static Holder<Resolver> h; return h; }
Holder<Resolver>& directResolver() { static Holder<Resolver> h; return h; }
// Has a resolver from its first use, unlike the other holders, which begin empty.
Holder<Resolver>& systemResolver() {
  static Holder<Resolver> h(NewGetaddrinfoResolver());
  return h;
}
Holder<Enhancer>& defaultEnhancer() { static Holder<Enhancer> h; return h; }
Holder<Service>& defaultService() { static Holder<Service> h; return h; }

std::atomic<bool> gDisableIPv6{true};
std::atomic<bool> gIP4P{false};

struct Blacklist {
  std::mutex mu;
  std::set<std::string> addrs;
};
Blacklist& blacklist() { static Blacklist b; return b; }

// Invalid() returning true means the resolver may be asked, so the result is not negated here.
bool usable(const ResolverPtr& r) { return r && r->Invalid(); }

// The resolver that answers when r cannot: the system resolver.
ResolverPtr orSystem(ResolverPtr r) { return usable(r) ? std::move(r) : SystemResolver(); }

// n must be at least 1: with 0, n - 1 wraps to the largest size_t and the index would point
// outside the list. The generator is per thread, so no lock is needed.
size_t randIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// Wrapping puts the host into the message while Is(ErrIPNotFound()) still matches.
Error notFound(const std::string& host) {
  return Error::Wrap(fmt::format("{}: {}", ErrIPNotFound().message(), host), ErrIPNotFound());
}

Task<Result<IpList>> noSystemResolver() { co_return Fail(ErrIPNotFound()); }

IpList hostsAddrs(const std::string& host, bool want4, bool want6) {
  auto [value, found] = DefaultHosts()->Search(host, false);
  IpList out;
  if (!found || !value) return out;
  for (const auto& ip : value->IPs) {
    IpAddr u = ip.Unmap();
    if ((want4 && u.Is4()) || (want6 && u.Is6())) out.push_back(u);
  }
  return out;
}

Task<Result<IpAddr>> pickOne(Task<Result<IpList>> lookup, std::string host, bool prefer6) {
  auto ips = co_await std::move(lookup);
  if (!ips) co_return Fail(ips.error());
  auto [v4, v6] = SortationAddr(*ips);
  const IpList& first = prefer6 ? v6 : v4;
  const IpList& second = prefer6 ? v4 : v6;
  if (!first.empty()) co_return first[randIndex(first.size())];
  if (!second.empty()) co_return second[randIndex(second.size())];
  co_return Fail(notFound(host));
}

}  // namespace

// The error is allocated and never freed, so the reference stays valid even for code that runs
// during static destruction at exit.
const Error& ErrIPNotFound() {
  static const Error& e = *new Error(Error::New("couldn't find ip"));
  return e;
}
const Error& ErrIPVersion() {
  static const Error& e = *new Error(Error::New("ip version error"));
  return e;
}
const Error& ErrIPv6Disabled() {
  static const Error& e = *new Error(Error::New("ipv6 disabled"));
  return e;
}

ResolverPtr DefaultResolver() { return defaultResolver().load(); }
void SetDefaultResolver(ResolverPtr r) { defaultResolver().store(std::move(r)); }
ResolverPtr ProxyServerResolver() { return proxyServerResolver().load(); }
void SetProxyServerResolver(ResolverPtr r) { proxyServerResolver().store(std::move(r)); }
ResolverPtr DirectResolver() { return directResolver().load(); }
void SetDirectResolver(ResolverPtr r) { directResolver().store(std::move(r)); }
ResolverPtr SystemResolver() { return systemResolver().load(); }
void SetSystemResolver(ResolverPtr r) { systemResolver().store(std::move(r)); }
EnhancerPtr DefaultEnhancer() { return defaultEnhancer().load(); }
void SetDefaultEnhancer(EnhancerPtr e) { defaultEnhancer().store(std::move(e)); }
ServicePtr DefaultService() { return defaultService().load(); }
void SetDefaultService(ServicePtr s) { defaultService().store(std::move(s)); }

bool DisableIPv6() { return gDisableIPv6.load(); }
void SetDisableIPv6(bool disabled) { gDisableIPv6.store(disabled); }
bool IP4PEnabled() { return gIP4P.load(); }
void SetIP4PEnable(bool enabled) { gIP4P.store(enabled); }

Task<Result<IpList>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  // Awaited before the hosts table is searched, so the search below comes after the preparation.
  co_await PrepareSystemHosts();
  if (auto ips = hostsAddrs(host, true, false); !ips.empty()) co_return ips;
  // A literal is settled here without asking a resolver: an IPv4 or IPv4-mapped one is returned
  // unmapped, any other IPv6 literal fails with the version error.
  if (auto ip = IpAddr::Parse(host)) {
    IpAddr u = ip->Unmap();
    if (u.Is4()) co_return IpList{u};
    co_return Fail(ErrIPVersion());
  }
  auto res = orSystem(std::move(r));
  // Reached only when r is not usable and the system resolver has been set to null.
  if (!res) co_return co_await noSystemResolver();
  co_return co_await res->LookupIPv4(std::move(ctx), std::move(host));
}

Task<Result<IpList>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  // Checked before everything else, so a hosts entry or an IPv6 literal is refused as well while
  // IPv6 is off.
  if (DisableIPv6()) co_return Fail(ErrIPv6Disabled());
  co_await PrepareSystemHosts();
  if (auto ips = hostsAddrs(host, false, true); !ips.empty()) co_return ips;
  if (auto ip = IpAddr::Parse(host)) {
    if (ip->Unmap().Is6()) co_return IpList{*ip};
    co_return Fail(ErrIPVersion());
  }
  auto res = orSystem(std::move(r));
  if (!res) co_return co_await noSystemResolver();
  co_return co_await res->LookupIPv6(std::move(ctx), std::move(host));
}

Task<Result<IpList>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  {
    // A hosts match ends the lookup with its addresses as stored, both families and in table
    // order, before the IPv6 switch is read.
    auto [value, found] = DefaultHosts()->Search(host, false);
    if (found && value) co_return value->IPs;
  }
  // A usable resolver receives literals too; they are not parsed on this path.
  if (usable(r)) {
    if (DisableIPv6()) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
    co_return co_await r->LookupIP(std::move(ctx), std::move(host));
  }
  if (DisableIPv6()) {
    // r is not usable here, so the call ends at the system resolver unless hosts or a literal
    // answer first. An IPv6 literal gives the version error.
    co_return co_await LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
  }
  if (auto ip = IpAddr::Parse(host)) co_return IpList{ip->Unmap()};
  auto sys = SystemResolver();
  if (!sys) co_return co_await noSystemResolver();
  co_return co_await sys->LookupIP(std::move(ctx), std::move(host));
}

Task<Result<IpAddr>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  // The host is copied into both arguments: moving it in one could leave the other empty, as their
  // evaluation order is not fixed.
  return pickOne(LookupIPv4WithResolver(std::move(ctx), host, std::move(r)), host, false);
}

Task<Result<IpAddr>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  return pickOne(LookupIPv6WithResolver(std::move(ctx), host, std::move(r)), host, true);
}

Task<Result<IpAddr>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  return pickOne(LookupIPWithResolver(std::move(ctx), host, std::move(r)), host, false);
}

Task<Result<IpAddr>> ResolveIPPrefer6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  return pickOne(LookupIPWithResolver(std::move(ctx), host, std::move(r)), host, true);
}

Task<Result<IpAddr>> ResolveIP(Context ctx, std::string host) {
  // The default resolver is read at the time of the call, so a later swap does not affect the
  // returned task.
  return ResolveIPWithResolver(std::move(ctx), std::move(host), DefaultResolver());
}

Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context ctx, std::string host,
                                                          ResolverPtr r) {
  // Neither hosts nor literals are consulted; the host goes to the resolver as given.
  auto res = orSystem(std::move(r));
  if (!res) co_return Fail(ErrIPNotFound());
  co_return co_await res->ResolveECH(std::move(ctx), std::move(host));
}

// Keeps the input order within each family and leaves mapped addresses in mapped form.
std::pair<IpList, IpList> SortationAddr(const IpList& ips) {
  IpList v4, v6;
  for (const auto& ip : ips) {
    if (ip.Is4() || ip.Is4In6()) {
      v4.push_back(ip);
    } else {
      v6.push_back(ip);
    }
  }
  return {std::move(v4), std::move(v6)};
}

std::pair<IpAddr, std::string> LookupIP4P(const IpAddr& ip, std::string port) {
  // The family check also guards the indexing below, which reaches byte 15 and needs a 16-byte
  // address.
  if (!IP4PEnabled() || !ip.Is6()) return {ip, std::move(port)};
  auto b = ip.Bytes();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0x00 || b[3] != 0x00) return {ip, std::move(port)};
  IpAddr v4 = IpAddr::V4({b[12], b[13], b[14], b[15]});
  // Bytes 10 and 11 are the port in big-endian order: in 2001::1f90:a00:1 they are 0x1f and 0x90,
  // so 31 * 256 + 144 = 8080, and the last four bytes give 10.0.0.1.
  std::string newPort = std::to_string(b[10] * 256 + b[11]);
  log::Debugln("Convert IP4P address {} to {}", ip.String(), JoinHostPort(v4.String(), newPort));
  return {v4, std::move(newPort)};
}

// This and the next forwarders load the enhancer once, so the null check and the call see the same
// object. With none installed they give a neutral answer: nothing found, false, or success for a
// flush.
std::optional<std::string> FindHostByIP(const IpAddr& ip) {
  auto e = DefaultEnhancer();
  return e ? e->FindHostByIP(ip) : std::nullopt;
}
bool IsFakeIP(const IpAddr& ip) {
  auto e = DefaultEnhancer();
  return e && e->IsFakeIP(ip);
}
bool IsFakeBroadcastIP(const IpAddr& ip) {
  auto e = DefaultEnhancer();
  return e && e->IsFakeBroadcastIP(ip);
}
bool MappingEnabled() {
  auto e = DefaultEnhancer();
  return e && e->MappingEnabled();
}
Result<void> FlushFakeIP() {
  auto e = DefaultEnhancer();
  return e ? e->FlushFakeIP() : Result<void>{};
}
void StoreFakePoolState() {
  if (auto e = DefaultEnhancer()) e->StoreFakePoolState();
}

Task<Result<MsgPtr>> ServeMsg(Context ctx, MsgPtr m) {
  // The local reference keeps the service alive across the await, even if another is installed
  // meanwhile.
  auto s = DefaultService();
  if (!s) co_return Fail(ErrIPNotFound());
  co_return co_await s->ServeMsg(std::move(ctx), std::move(m));
}

void ClearCache() {
  for (auto r : {DefaultResolver(), SystemResolver()}) {
    // The closure owns a reference, so the resolver survives being replaced before the task runs.
    // Nothing waits for the task, so the cache may still be filled when this returns.
    if (r) asio::post(DefaultRuntime().executor(), [r] { r->ClearCache(); });
  }
}

void ResetConnection() {
  for (auto r : {DefaultResolver(), SystemResolver()}) {
    if (r) asio::post(DefaultRuntime().executor(), [r] { r->ResetConnection(); });
  }
}

// Entries are not counted: an address added twice is stored once, and a single removal drops it.
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  auto& b = blacklist();
  std::lock_guard lock(b.mu);
  b.addrs.insert(addrs.begin(), addrs.end());
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  auto& b = blacklist();
  std::lock_guard lock(b.mu);
  for (const auto& a : addrs) b.addrs.erase(a);
}

// True as soon as one address is listed, false for an empty list. The comparison is of exact
// strings, so two spellings of the same IPv6 address do not match.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  auto& b = blacklist();
  std::lock_guard lock(b.mu);
  for (const auto& a : addrs) {
    if (b.addrs.contains(a)) return true;
  }
  return false;
}

}  // namespace lunvo::component::resolver
