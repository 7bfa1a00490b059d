/*
 * Answers which host an address stands for, from the two fake-IP pools and a cache of real
 * answers. The mode given at construction decides which of these exist, and the other methods test
 * the pointers for null, so a part that is absent is simply passed over.
 */
#include "dns/enhancer.h"

namespace lunvo::dns {

ResolverEnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, FakeIPPoolPtr pool, FakeIPPoolPtr pool6,
                                FakeIPSkipperPtr skipper, uint32_t ttl, bool use_hosts) {
  ResolverEnhancer::Options o;
  o.ipv6 = ipv6;
  o.mode = mode;
  o.pool = std::move(pool);
  o.pool6 = std::move(pool6);
  o.skipper = std::move(skipper);
  o.fake_ip_ttl = ttl;
  o.use_hosts = use_hosts;
  return std::make_shared<ResolverEnhancer>(std::move(o));
}

// Normal mode returns early: pools, skipper and mapping stay null, and the TTL keeps its default
// of 1.
ResolverEnhancer::ResolverEnhancer(Options o) : mode_(o.mode), use_hosts_(o.use_hosts) {
  if (mode_ == constant::DNSMode::Normal) return;
  pool_ = std::move(o.pool);
  // Without ipv6 a pool6 passed in is ignored, so later calls see only the first pool.
  if (o.ipv6) pool6_ = std::move(o.pool6);
  skipper_ = std::move(o.skipper);
  // A TTL of 0 is raised to 1; 30 stays 30.
  fake_ip_ttl_ = o.fake_ip_ttl < 1 ? 1 : o.fake_ip_ttl;
  mapping_ = std::make_unique<Mapping>(common::lru::WithSize(4096));
}

bool ResolverEnhancer::MappingEnabled() {
  return mode_ == constant::DNSMode::FakeIP || mode_ == constant::DNSMode::Mapping;
}

namespace {
// The gateway and broadcast addresses lie inside the range but do not count as fake addresses of a
// host. A null pool matches nothing.
bool inPool(const FakeIPPoolPtr& p, const IpAddr& ip) {
  return p && p->IPNet().Contains(ip) && ip != p->Gateway() && ip != p->Broadcast();
}
}  // namespace

bool ResolverEnhancer::IsFakeIP(const IpAddr& ip) {
  if (mode_ != constant::DNSMode::FakeIP) return false;
  return inPool(pool_, ip) || inPool(pool6_, ip);
}

bool ResolverEnhancer::IsFakeBroadcastIP(const IpAddr& ip) {
  if (mode_ != constant::DNSMode::FakeIP) return false;
  return (pool_ && pool_->Broadcast() == ip) || (pool6_ && pool6_->Broadcast() == ip);
}

// The pools come before the mapping, so a pool's name wins when both know the address.
std::optional<std::string> ResolverEnhancer::FindHostByIP(const IpAddr& ip) {
  if (pool_) {
    if (auto h = pool_->LookBack(ip)) return h;
  }
  if (pool6_) {
    if (auto h = pool6_->LookBack(ip)) return h;
  }
  if (mapping_) {
    if (auto [host, ok] = mapping_->Get(ip); ok) return host;
  }
  return std::nullopt;
}

Result<void> ResolverEnhancer::FlushFakeIP() {
  std::vector<Error> errs;
  // A failure in the first pool does not stop the second from being flushed; the errors are joined
  // afterwards.
  for (const auto* p : {&pool_, &pool6_}) {
    if (!*p) continue;
    if (auto r = (*p)->FlushFakeIP(); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return {};
  return std::unexpected(Error::Join(std::move(errs)));
}

void ResolverEnhancer::StoreFakePoolState() {
  if (pool_) pool_->StoreState();
  if (pool6_) pool6_->StoreState();
}

// Each part is copied only when both enhancers have it, so coming from normal mode carries nothing
// over.
void ResolverEnhancer::PatchFrom(ResolverEnhancer& previous) {
  if (mapping_ && previous.mapping_) previous.mapping_->CloneTo(*mapping_);
  if (pool_ && previous.pool_) pool_->CloneFrom(*previous.pool_);
  if (pool6_ && previous.pool6_) pool6_->CloneFrom(*previous.pool6_);
}

}  // namespace lunvo::dns
