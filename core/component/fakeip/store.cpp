/*
 * Keeps name-to-address and address-to-name pairs in two LRU caches, each bounded by the same
 * size. A put fills one direction only, so a caller has to make both.
 */
#include "component/fakeip/store.h"

namespace lunvo::component::fakeip {

MemoryStore::MemoryStore(int size) : cache_ip_(common::lru::WithSize(size)), cache_host_(common::lru::WithSize(size)) {}

// The discarded read of the other cache refreshes the reverse entry too, so both halves of a pair
// in use age together.
std::optional<IpAddr> MemoryStore::GetByHost(std::string_view host) {
  auto [ip, ok] = cache_ip_.Get(std::string(host));
  if (!ok) return std::nullopt;
  (void)cache_host_.Get(ip);
  return ip;
}

void MemoryStore::PutByHost(std::string_view host, const IpAddr& ip) { cache_ip_.Set(std::string(host), ip); }

std::optional<std::string> MemoryStore::GetByIP(const IpAddr& ip) {
  auto [host, ok] = cache_host_.Get(ip);
  if (!ok) return std::nullopt;
  (void)cache_ip_.Get(host);
  return host;
}

void MemoryStore::PutByIP(const IpAddr& ip, std::string_view host) { cache_host_.Set(ip, std::string(host)); }

void MemoryStore::DelByIP(const IpAddr& ip) {
  // The name is read before the address entry goes, since only that entry leads to it.
  if (auto [host, ok] = cache_host_.Get(ip); ok) cache_ip_.Delete(host);
  cache_host_.Delete(ip);
}

bool MemoryStore::Exist(const IpAddr& ip) { return cache_host_.Exist(ip); }

void MemoryStore::CloneTo(Store& other) {
  // Any other kind of store, or this one itself, is left as it is.
  if (auto* m = dynamic_cast<MemoryStore*>(&other); m != nullptr && m != this) {
    cache_ip_.CloneTo(m->cache_ip_);
    cache_host_.CloneTo(m->cache_host_);
  }
}

Result<void> MemoryStore::FlushFakeIP() {
  cache_ip_.Clear();
  cache_host_.Clear();
  return {};
}

}  // namespace lunvo::component::fakeip
