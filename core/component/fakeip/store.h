#pragma once
// The two kinds of storage of a fake-IP pool: host -> address and address -> host pairs kept
// in memory (two LRU caches) or in the cache file's fake-IP bucket.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/netip.h"
#include "common/lru/lru.h"
#include "component/profile/cachefile/cachefile.h"

namespace lunvo::component::fakeip {

class Store {
public:
  virtual ~Store() = default;
  virtual std::optional<IpAddr> GetByHost(std::string_view host) = 0;
  virtual void PutByHost(std::string_view host, const IpAddr& ip) = 0;
  virtual std::optional<std::string> GetByIP(const IpAddr& ip) = 0;
  virtual void PutByIP(const IpAddr& ip, std::string_view host) = 0;
  // Forgets the address and the host it names.
  virtual void DelByIP(const IpAddr& ip) = 0;
  // Whether a host owns the address.
  virtual bool Exist(const IpAddr& ip) = 0;
  // Copies this store's pairs into other when other can take them (memory into memory).
  virtual void CloneTo(Store& other) = 0;
  virtual Result<void> FlushFakeIP() = 0;
  // Whether the operations wait on file I/O (and so belong on the blocking pool).
  virtual bool Blocking() const = 0;
};

// Two LRU caches of the same size, one per direction. Each lookup also touches the reverse
// entry so that the two directions of a pair age together.
class MemoryStore final : public Store {
public:
  explicit MemoryStore(int size);

  std::optional<IpAddr> GetByHost(std::string_view host) override;
  void PutByHost(std::string_view host, const IpAddr& ip) override;
  std::optional<std::string> GetByIP(const IpAddr& ip) override;
  void PutByIP(const IpAddr& ip, std::string_view host) override;
  void DelByIP(const IpAddr& ip) override;
  bool Exist(const IpAddr& ip) override;
  void CloneTo(Store& other) override;
  Result<void> FlushFakeIP() override;
  bool Blocking() const override { return false; }

private:
  common::lru::LruCache<std::string, IpAddr> cache_ip_;    // host -> address
  common::lru::LruCache<IpAddr, std::string> cache_host_;  // address -> host
};

// The cache file's fake-IP bucket; the file carries the pairs across configurations itself,
// so CloneTo does nothing.
class CachefileStore final : public Store {
public:
  explicit CachefileStore(cachefile::FakeIpStore store) : store_(std::move(store)) {}

  std::optional<IpAddr> GetByHost(std::string_view host) override { return store_.GetByHost(host); }
  void PutByHost(std::string_view host, const IpAddr& ip) override { store_.PutByHost(host, ip); }
  std::optional<std::string> GetByIP(const IpAddr& ip) override { return store_.GetByIP(ip); }
  void PutByIP(const IpAddr& ip, std::string_view host) override { store_.PutByIP(ip, host); }
  void DelByIP(const IpAddr& ip) override { store_.DelByIP(ip); }
  bool Exist(const IpAddr& ip) override { return store_.GetByIP(ip).has_value(); }
  void CloneTo(Store&) override {}
  Result<void> FlushFakeIP() override { return store_.FlushFakeIP(); }
  bool Blocking() const override { return true; }

private:
  cachefile::FakeIpStore store_;
};

}  // namespace lunvo::component::fakeip
