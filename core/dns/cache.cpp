#include "dns/client.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <shared_mutex>
#include <unordered_map>

#include "common/arc/arc.h"

namespace lunvo::dns {

namespace {

// The least-recently-used answer cache. Every question of a busy server reads it from several
// threads, so reads share the lock, and a hit moves its entry to the recent end only when the
// entry is not already among the most recent quarter: such an entry is far from eviction, and
// moving it on every hit made every read a writer of one contended list. A cache under 1024
// entries moves on every hit and is an exact LRU.
class LruDnsCache final : public DnsCache {
public:
  explicit LruDnsCache(int size)
      : max_(size > 0 ? static_cast<size_t>(size) : 0), window_(max_ >= 1024 ? max_ / 4 : 0) {}

  void Clear() override {
    std::unique_lock lk(mu_);
    index_.clear();
    lru_.clear();
  }

  std::tuple<MsgPtr, WallTime, bool> GetWithExpire(const std::string& key) override {
    if (window_ > 0) {
      std::shared_lock lk(mu_);
      auto c = index_.find(key);
      if (c == index_.end()) return {nullptr, WallTime{}, false};
      const Entry& e = *c->second;
      if (tick_.load(std::memory_order_relaxed) - e.used.load(std::memory_order_relaxed) < window_) {
        return {e.msg, expiry(e), true};
      }
    }
    std::unique_lock lk(mu_);
    auto c = index_.find(key);
    if (c == index_.end()) return {nullptr, WallTime{}, false};
    touch(c->second);
    return {c->second->msg, expiry(*c->second), true};
  }

  void SetWithExpire(const std::string& key, MsgPtr msg, WallTime expires) override {
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
    std::unique_lock lk(mu_);
    if (auto c = index_.find(key); c != index_.end()) {
      c->second->msg = std::move(msg);
      c->second->expires = secs;
      touch(c->second);
      return;
    }
    lru_.emplace_front(key, std::move(msg), secs);
    index_.emplace(key, lru_.begin());
    touch(lru_.begin());
    if (max_ > 0 && lru_.size() > max_) {
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
  }

  // Entries never expire out of this cache (stale answers are served), so being indexed is
  // being held; asking does not count as a use.
  bool Contains(const std::string& key) override {
    std::shared_lock lk(mu_);
    return index_.contains(key);
  }

private:
  struct Entry {
    Entry(std::string k, MsgPtr m, int64_t e) : key(std::move(k)), msg(std::move(m)), expires(e) {}
    std::string key;
    MsgPtr msg;
    int64_t expires;                // whole Unix seconds
    std::atomic<uint64_t> used{0};  // tick_ when last moved to the front
  };
  using List = std::list<Entry>;

  static WallTime expiry(const Entry& e) { return WallTime(std::chrono::seconds(e.expires)); }

  // Under the exclusive lock.
  void touch(List::iterator it) {
    if (it != lru_.begin()) lru_.splice(lru_.begin(), lru_, it);
    it->used.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  const size_t max_;     // 0: no bound
  const size_t window_;  // hits this close to the front do not move; 0: every hit moves
  std::shared_mutex mu_;
  List lru_;  // guarded by mu_: front most recent
  std::unordered_map<std::string, List::iterator> index_;  // guarded by mu_
  std::atomic<uint64_t> tick_{0};  // moves to the front so far; written under the exclusive lock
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
  // Zero or less gives the default: the caches read a size under one as "no bound", which a
  // negative cache-max-size in a profile must never reach. A size past int is kept at its
  // largest value the adaptive cache can count to (it doubles its size) instead of wrapping:
  // 2^32 would wrap to 0, unbounded too.
  constexpr int64_t kLargest = std::numeric_limits<int>::max() / 2;
  const int n = size <= 0 ? 4096 : static_cast<int>(std::min(size, kLargest));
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
