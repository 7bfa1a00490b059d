#pragma once
// The DNS and hosts sections: the nameserver text grammar, the policy keys and the static
// hosts table.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "component/resolver/hosts.h"
#include "component/trie/domain.h"
#include "config/raw.h"
#include "dns/config.h"
#include "dns/enhancer.h"
#include "component/fakeip/pool.h"
#include "component/fakeip/skipper.h"
#include "tunnel/tunnel.h"

namespace lunvo::config {

// The real fake-IP pool and skipper behind the resolver's interfaces.
class FakeIPPoolAdapter final : public dns::FakeIPPool {
public:
  explicit FakeIPPoolAdapter(std::shared_ptr<component::fakeip::Pool> pool) : pool_(std::move(pool)) {}
  IpAddr Lookup(std::string_view host) override { return pool_->Lookup(host); }
  std::optional<std::string> LookBack(const IpAddr& ip) override { return pool_->LookBack(ip); }
  IpAddr Gateway() const override { return pool_->Gateway(); }
  IpAddr Broadcast() const override { return pool_->Broadcast(); }
  Prefix IPNet() const override { return pool_->IPNet(); }
  Result<void> FlushFakeIP() override { return pool_->FlushFakeIP(); }
  void StoreState() override { pool_->StoreState(); }
  void CloneFrom(dns::FakeIPPool& other) override {
    if (auto* o = dynamic_cast<FakeIPPoolAdapter*>(&other)) pool_->CloneFrom(*o->pool_);
  }
  const std::shared_ptr<component::fakeip::Pool>& Pool() const { return pool_; }

private:
  std::shared_ptr<component::fakeip::Pool> pool_;
};

class FakeIPSkipperAdapter final : public dns::FakeIPSkipper {
public:
  explicit FakeIPSkipperAdapter(component::fakeip::Skipper skipper) : skipper_(std::move(skipper)) {}
  bool ShouldSkipped(std::string_view domain) const override { return skipper_.ShouldSkipped(domain); }
  const component::fakeip::Skipper& Skipper() const { return skipper_; }

private:
  component::fakeip::Skipper skipper_;
};

// The running DNS settings.
struct DNS {
  bool Enable = false, PreferH3 = false, IPv6 = false;
  uint64_t IPv6Timeout = 0;
  bool UseHosts = false, UseSystemHosts = false;
  std::vector<dns::NameServer> NameServer, Fallback;
  std::vector<constant::IpMatcherPtr> FallbackIPFilter;
  std::vector<constant::DomainMatcherPtr> FallbackDomainFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::vector<dns::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  std::optional<Prefix> FakeIPRange, FakeIPRange6;
  std::shared_ptr<FakeIPPoolAdapter> FakeIPPool, FakeIPPool6;
  std::shared_ptr<FakeIPSkipperAdapter> FakeIPSkipper;
  int64_t FakeIPTTL = 0;
  std::vector<dns::Policy> NameServerPolicy;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

// The "dns" block; rule-mode fake-IP filters are built with ruleBuilder (null: such a filter
// fails).
using FilterRuleBuilder = std::function<Result<constant::RulePtr>(const std::string&, const std::string&,
                                                                  const std::string&, const std::vector<std::string>&)>;
Result<DNS> parseDNS(const RawConfig& cfg, const tunnel::RuleProviders& ruleProviders,
                     const FilterRuleBuilder& ruleBuilder);

// Nameserver texts: "system", bare addresses ("udp://" is implied), or URLs of the schemes
// udp, tcp, tls, https, http, quic, dhcp, system, rcode, tailscale/ts; a fragment carries the
// proxy name and "name=value" parameters. Equal servers are kept once, first place kept.
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                     bool preferH3);

// Policy map entries in document order; "geosite:a,b" and "x.com,y.com" keys give one policy
// per part, sharing the entry's servers.
Result<std::vector<dns::Policy>> parseNameServerPolicy(const PolicyMap& policies,
                                                       const tunnel::RuleProviders& ruleProviders,
                                                       bool respectRules, bool preferH3);

// Installs parseNameServer (respect-rules and prefer-h3 off) as the DNS package's reader of
// nameserver lists; the engine calls it once at start.
void RegisterNameServerParser();

// The static hosts table: "localhost" built in, then the configured entries. Alias chains
// that lead back to the entry being added fail with "%s, there is a cycle in domain name
// mapping"; a walk that meets a name it already visited stops there with the same error.
Result<component::trie::DomainTrie<component::resolver::HostValue>> parseHosts(const RawConfig& cfg);


}  // namespace lunvo::config
