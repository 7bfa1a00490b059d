#pragma once
// The engine's DNS resolver: answers one message at a time from its cache or by racing
// upstream clients chosen by the nameserver policy, the fallback-domain filter and the
// main/fallback rule, and derives the address and ECH lookups from that one exchange.
//
// Time limit: every per-question exchange, upstream race and background refresh makes its own
// 5 s context; the caller's context only bounds how long the caller waits. Identical questions
// in flight share one upstream round; cached answers are served with their TTLs lowered, and
// expired ones are served at once with TTL 1 while a background exchange refreshes them.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/singleflight/singleflight.h"
#include "component/resolver/resolver.h"
#include "constant/rule.h"
#include "dns/client.h"
#include "dns/util.h"

namespace lunvo::dns {

using component::resolver::IpList;

// "all DNS requests failed"
const Error& ErrAllFailed();

class Resolver final : public component::resolver::Resolver,
                       public std::enable_shared_from_this<Resolver> {
public:
  struct Options {
    bool ipv6 = false;
    Duration ipv6_timeout{};  // zero or less: 100 ms
    DnsClients main;
    DnsClients fallback;
    std::vector<constant::DomainMatcherPtr> fallback_domain_filters;
    std::vector<constant::IpMatcherPtr> fallback_ip_filters;
    DnsCachePtr cache;  // absent: NewCache("", 0)
    std::shared_ptr<const std::vector<DnsPolicyPtr>> policy;
    std::shared_ptr<Resolver> default_resolver;
  };
  explicit Resolver(Options opt);

  void ClearCache() override;
  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr m) override;
  bool Invalid() const override;
  Task<Result<IpList>> LookupIP(Context ctx, std::string host) override;
  Task<Result<IpList>> LookupIPv4(Context ctx, std::string host) override;
  Task<Result<IpList>> LookupIPv6(Context ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) override;

  bool IPv6() const { return ipv6_; }
  // Whether the cache holds an entry (fresh or stale) for q: ExchangeContext then answers
  // without waiting for an upstream.
  bool HasCached(const Question& q) const;
  const DnsClients& Main() const { return main_; }
  const DnsClients& Fallback() const { return fallback_; }
  const std::vector<DnsPolicyPtr>& Policy() const;
  const std::shared_ptr<const std::vector<DnsPolicyPtr>>& PolicyList() const { return policy_; }
  const std::shared_ptr<Resolver>& DefaultResolver() const { return default_resolver_; }

private:
  struct Exchanged {
    MsgPtr msg;
  };
  using Counter = std::shared_ptr<std::atomic<int>>;

  Task<Result<MsgPtr>> exchangeWithoutCache(Context ctx, MsgPtr m);
  static Task<Result<Exchanged>> exchangeQuestion(std::shared_ptr<Resolver> self, MsgPtr m,
                                                   Counter counter);
  static Task<void> rerunAfter(std::shared_ptr<Resolver> self, MsgPtr m, Counter counter,
                               std::shared_ptr<Channel<common::singleflight::Result<Exchanged>>> ch);
  static Task<void> refresh(std::shared_ptr<Resolver> self, MsgPtr m);
  void submit(const asio::any_io_executor& ex, const std::string& key, MsgPtr m, Counter counter);
  std::shared_ptr<Channel<common::singleflight::Result<Exchanged>>> submitChan(
      const asio::any_io_executor& ex, const std::string& key, MsgPtr m, Counter counter);
  Task<Result<MsgPtr>> ipExchange(Context ctx, MsgPtr m);
  DnsClients matchPolicy(const Msg& m) const;
  bool shouldOnlyQueryFallback(const Msg& m) const;
  bool shouldIPFallback(const IpAddr& ip) const;
  Task<Result<IpList>> lookupIP(Context ctx, std::string host, uint16_t qtype);
  void putMsgToCache(const std::string& key, const Question& q, const Msg& m);

  const bool ipv6_;
  const Duration ipv6_timeout_;
  const DnsClients main_;
  const DnsClients fallback_;
  const std::vector<constant::DomainMatcherPtr> fallback_domain_filters_;
  const std::vector<constant::IpMatcherPtr> fallback_ip_filters_;
  common::singleflight::Group<Exchanged> group_;
  const DnsCachePtr cache_;
  const std::shared_ptr<const std::vector<DnsPolicyPtr>> policy_;
  const std::shared_ptr<Resolver> default_resolver_;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The three resolvers of one configuration behind the one interface: lookups and exchanges
// go to the main resolver; ClearCache and ResetConnection reach all three.
class Resolvers final : public component::resolver::Resolver {
public:
  Resolvers(ResolverPtr main, ResolverPtr proxy_server, ResolverPtr direct)
      : main_(std::move(main)), proxy_(std::move(proxy_server)), direct_(std::move(direct)) {}

  void ClearCache() override;
  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr m) override;
  bool Invalid() const override { return main_ && main_->Invalid(); }
  Task<Result<IpList>> LookupIP(Context ctx, std::string host) override;
  Task<Result<IpList>> LookupIPv4(Context ctx, std::string host) override;
  Task<Result<IpList>> LookupIPv6(Context ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) override;

  const ResolverPtr& Main() const { return main_; }
  const ResolverPtr& ProxyServer() const { return proxy_; }
  const ResolverPtr& Direct() const { return direct_; }

private:
  ResolverPtr main_, proxy_, direct_;
};

// Races clients for query under a 5 s limit below ctx: the first success wins and cancels the
// others. An unwrapped rcode client in the list ends the walk and answers at once (not
// cacheable). SERVFAIL and REFUSED answers count as failures.
struct BatchResult {
  MsgPtr msg;
  bool cacheable = true;
};
Task<Result<BatchResult>> BatchExchange(Context ctx, DnsClients clients, MsgPtr query);

}  // namespace lunvo::dns
