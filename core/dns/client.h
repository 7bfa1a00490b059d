#pragma once
// The pieces a Resolver is made of: the upstream client interface every DNS transport
// implements, the nameserver-policy entries and the answer cache.

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "common/dnsmsg/msg.h"
#include "component/resolver/resolver.h"
#include "component/trie/domain.h"
#include "constant/rule.h"

namespace lunvo::dns {

using component::resolver::MsgPtr;

// One upstream: a nameserver over some transport, or a wrapper around another client.
class DnsClient {
public:
  virtual ~DnsClient() = default;
  // Answers query; never modifies it (other clients may be reading it at the same time).
  virtual Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) = 0;
  // For logs.
  virtual std::string Address() const = 0;
  // Drops pooled upstream connections.
  virtual void ResetConnection() = 0;
  // True only for the fixed-rcode client itself (never for a wrapper around it): a race over
  // a list stops at it and answers with its reply at once.
  virtual bool IsRcodeClient() const { return false; }
};
using DnsClientPtr = std::shared_ptr<DnsClient>;
using DnsClients = std::vector<DnsClientPtr>;

// One nameserver-policy entry: the clients for a domain, empty when the entry does not apply.
class DnsPolicy {
public:
  virtual ~DnsPolicy() = default;
  virtual DnsClients Match(std::string_view domain) const = 0;
};
using DnsPolicyPtr = std::shared_ptr<const DnsPolicy>;

class DomainTriePolicy final : public DnsPolicy {
public:
  explicit DomainTriePolicy(component::trie::DomainTrie<DnsClients>&& trie) : trie_(std::move(trie)) {}
  DnsClients Match(std::string_view domain) const override;

private:
  component::trie::DomainTrie<DnsClients> trie_;
};

class DomainMatcherPolicy final : public DnsPolicy {
public:
  DomainMatcherPolicy(constant::DomainMatcherPtr matcher, DnsClients clients)
      : matcher_(std::move(matcher)), clients_(std::move(clients)) {}
  DnsClients Match(std::string_view domain) const override;

private:
  constant::DomainMatcherPtr matcher_;
  DnsClients clients_;
};

// The answer cache: expiries in whole Unix seconds; an entry whose expiry passed is still
// returned, with that past expiry. Only size eviction and Clear remove entries.
class DnsCache {
public:
  virtual ~DnsCache() = default;
  virtual void Clear() = 0;
  virtual std::tuple<MsgPtr, WallTime, bool> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, MsgPtr msg, WallTime expires) = 0;
  // Whether an answer is held for key, without counting as a use of it.
  virtual bool Contains(const std::string& key) {
    auto [m, expire, found] = GetWithExpire(key);
    return found && m;
  }
};
using DnsCachePtr = std::unique_ptr<DnsCache>;

// "arc" (exactly) selects the adaptive replacement cache, anything else the LRU cache; size 0
// means 4096 entries.
DnsCachePtr NewCache(std::string_view algorithm, int64_t size);

}  // namespace lunvo::dns
