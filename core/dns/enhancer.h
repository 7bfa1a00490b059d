#pragma once
// What lets the dispatcher map an address back to the name it was asked for: the fake-IP
// pools and a cache of real answers (the mapping).
//
// The fake-IP pool and its skip filter are reached through the small interfaces below; the
// fake-IP package implements them.

#include <memory>
#include <optional>
#include <string>

#include "common/lru/lru.h"
#include "component/resolver/resolver.h"
#include "constant/dns.h"

namespace lunvo::dns {

// One fake-IP range.
class FakeIPPool {
public:
  virtual ~FakeIPPool() = default;
  // The address of host (allocated on first use; the pool lower-cases the host).
  virtual IpAddr Lookup(std::string_view host) = 0;
  virtual std::optional<std::string> LookBack(const IpAddr& ip) = 0;
  virtual IpAddr Gateway() const = 0;
  virtual IpAddr Broadcast() const = 0;  // the last address of the range
  virtual Prefix IPNet() const = 0;
  virtual Result<void> FlushFakeIP() = 0;
  virtual void StoreState() = 0;
  // Takes over the other pool's pairs.
  virtual void CloneFrom(FakeIPPool& other) = 0;
};
using FakeIPPoolPtr = std::shared_ptr<FakeIPPool>;

// The names that get real answers in fake-ip mode.
class FakeIPSkipper {
public:
  virtual ~FakeIPSkipper() = default;
  virtual bool ShouldSkipped(std::string_view domain) const = 0;
};
using FakeIPSkipperPtr = std::shared_ptr<const FakeIPSkipper>;

class ResolverEnhancer final : public component::resolver::Enhancer {
public:
  using Mapping = common::lru::LruCache<IpAddr, std::string>;
  struct Options {
    bool ipv6 = false;
    constant::DNSMode mode = constant::DNSMode::Normal;
    FakeIPPoolPtr pool, pool6;
    FakeIPSkipperPtr skipper;
    uint32_t fake_ip_ttl = 1;
    bool use_hosts = false;
  };
  explicit ResolverEnhancer(Options o);

  std::optional<std::string> FindHostByIP(const IpAddr& ip) override;
  Result<void> FlushFakeIP() override;
  bool IsFakeBroadcastIP(const IpAddr& ip) override;
  bool IsFakeIP(const IpAddr& ip) override;
  bool MappingEnabled() override;
  void StoreFakePoolState() override;
  // Takes over the previous enhancer's mapping and fake-IP pairs.
  void PatchFrom(ResolverEnhancer& previous);

  constant::DNSMode Mode() const { return mode_; }
  bool UseHosts() const { return use_hosts_; }
  const FakeIPPoolPtr& Pool() const { return pool_; }
  const FakeIPPoolPtr& Pool6() const { return pool6_; }
  const FakeIPSkipperPtr& Skipper() const { return skipper_; }
  uint32_t FakeIPTTL() const { return fake_ip_ttl_; }
  Mapping* MappingCache() { return mapping_.get(); }

private:
  constant::DNSMode mode_;
  FakeIPPoolPtr pool_, pool6_;
  FakeIPSkipperPtr skipper_;
  uint32_t fake_ip_ttl_ = 1;
  std::unique_ptr<Mapping> mapping_;  // absent in normal mode
  bool use_hosts_;
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

ResolverEnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, FakeIPPoolPtr pool, FakeIPPoolPtr pool6,
                                FakeIPSkipperPtr skipper, uint32_t ttl, bool use_hosts);

}  // namespace lunvo::dns
