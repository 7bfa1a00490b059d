#include "dns/client.h"
#include "common/arc/arc.h"
#include "common/lru/lru.h"

namespace lunvo::dns {

namespace {

class LruDnsCache final : public DnsCache {
public:
  explicit LruDnsCache(int size) : c_(common::lru::WithSize(size), common::lru::WithStale(true)) {}
  void Clear() override { c_.Clear(); }
  std::tuple<MsgPtr, WallTime, bool> GetWithExpire(const std::string& key) override {
    return c_.GetWithExpire(key);
  }
  void SetWithExpire(const std::string& key, MsgPtr msg, WallTime expires) override {
    c_.SetWithExpire(key, std::move(msg), expires);
  }

private:
  common::lru::LruCache<std::string, MsgPtr> c_;
};

class ArcDnsCache final : public DnsCache {
public:
  explicit ArcDnsCache(int size) : c_(common::arc::WithSize(size)) {}
  void Clear() override { c_.Clear(); }
  std::tuple<MsgPtr, WallTime, bool> GetWithExpire(const std::string& key) override {
    return c_.GetWithExpire(key);
  }
  void SetWithExpire(const std::string& key, MsgPtr msg, WallTime expires) override {
    c_.SetWithExpire(key, std::move(msg), expires);
  }

private:
  common::arc::ARC<std::string, MsgPtr> c_;
};

}  // namespace

DnsCachePtr NewCache(std::string_view algorithm, int64_t size) {
  const int n = size == 0 ? 4096 : static_cast<int>(size);
  if (algorithm == "arc") return std::make_unique<ArcDnsCache>(n);
  return std::make_unique<LruDnsCache>(n);
}

DnsClients DomainTriePolicy::Match(std::string_view domain) const {
  if (const auto* n = trie_.Search(domain)) return n->Data();
  return {};
}

DnsClients DomainMatcherPolicy::Match(std::string_view domain) const {
  if (matcher_ && matcher_->MatchDomain(domain)) return clients_;
  return {};
}

}  // namespace lunvo::dns
