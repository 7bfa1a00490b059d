#pragma once
// LruCache: a least-recently-used cache with an optional entry bound, an optional age limit in
// whole seconds, explicit per-entry expiries, renew-on-read and stale-return switches, and an
// optional eviction callback. Every operation holds the cache's one mutex.
//
// Expiry: an entry is expired when its expiry second is not after now (whole Unix seconds of
// the injected clock, the process clock by default). Expiry is enforced only with an age limit
// and stale return off; with stale return on only the size bound removes entries.
//
// The Compute function, the GetOrStore constructor and the eviction callback run with the cache
// locked and must not call the same cache.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/base/clock.h"

namespace lunvo::common::lru {

template <typename K, typename V>
struct Settings {
  int64_t max_age = 0;  // seconds; 0 or less: no age limit
  int max_size = 0;     // entries; 0 or less: no bound
  bool update_age_on_get = false;
  bool stale_return = false;
  std::function<void(const K&, const V&)> on_evict;
  std::shared_ptr<const Clock> clock;  // absent: the process clock
};

// Options, applied in the order given.
inline auto WithSize(int n) { return [n](auto& s) { s.max_size = n; }; }
inline auto WithAge(int64_t seconds) { return [seconds](auto& s) { s.max_age = seconds; }; }
inline auto WithUpdateAgeOnGet() { return [](auto& s) { s.update_age_on_get = true; }; }
inline auto WithStale(bool stale) { return [stale](auto& s) { s.stale_return = stale; }; }
// cb(key, value) runs whenever an entry is removed one by one (not by Clear or CloneTo).
template <typename F>
auto WithEvict(F cb) { return [cb = std::move(cb)](auto& s) { s.on_evict = cb; }; }
inline auto WithClock(std::shared_ptr<const Clock> c) { return [c = std::move(c)](auto& s) { s.clock = c; }; }

template <typename K, typename V, typename Hash = std::hash<K>>
class LruCache {
public:
  template <typename... Opts>
  explicit LruCache(Opts&&... opts) {
    (opts(s_), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // (value, true), or (V{}, false) when absent or expired.
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    auto it = get(key);
    if (it == lru_.end()) return {V{}, false};
    return {it->value, true};
  }

  // (value, expiry, true); the expiry is the Unix epoch for entries without an age limit.
  std::tuple<V, WallTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    auto it = get(key);
    if (it == lru_.end()) return {V{}, WallTime{}, false};
    return {it->value, WallTime(std::chrono::seconds(it->expires)), true};
  }

  // Whether key is indexed; no expiry check, no change of recency or age.
  bool Exist(const K& key) {
    std::lock_guard lk(mu_);
    return cache_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    set(key, std::move(value));
  }

  void SetWithExpire(const K& key, V value, WallTime expires) {
    std::lock_guard lk(mu_);
    store(key, std::move(value),
          std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  // (value, true) on a hit; otherwise stores ctor() with the default expiry: (it, false).
  template <typename F>
  std::pair<V, bool> GetOrStore(const K& key, F&& ctor) {
    std::lock_guard lk(mu_);
    if (auto it = get(key); it != lru_.end()) return {it->value, true};
    V v = ctor();
    set(key, v);
    return {std::move(v), false};
  }

  // fn(current value or V{}, found) -> (new value, delete). Returns (new value, true) when
  // stored, (V{}, false) when fn asked to delete.
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lk(mu_);
    auto it = get(key);
    const bool found = it != lru_.end();
    auto [nv, del] = fn(found ? it->value : V{}, found);
    if (del) {
      if (found) {
        if (auto c = cache_.find(key); c != cache_.end()) remove(c->second);
      }
      return {V{}, false};
    }
    set(key, nv);
    return {std::move(nv), true};
  }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    if (auto c = cache_.find(key); c != cache_.end()) remove(c->second);
  }

  // Empties the cache without calling the eviction callback; options stay.
  void Clear() {
    std::lock_guard lk(mu_);
    lru_ = {};
    cache_ = {};
  }

  // Makes dst an ordered copy of this cache: its old contents are dropped without callbacks,
  // and neither its size bound nor its purge applies during the copy. Locks this cache, then
  // dst; two caches must not be cloned into each other at the same time.
  void CloneTo(LruCache& dst) {
    if (&dst == this) return;
    std::lock_guard lk(mu_);
    std::lock_guard dl(dst.mu_);
    dst.lru_ = {};
    dst.cache_ = {};
    for (const auto& e : lru_) {
      dst.lru_.push_back(e);
      dst.cache_.emplace(e.key, std::prev(dst.lru_.end()));
    }
  }

private:
  struct Entry {
    K key;
    V value;
    int64_t expires;  // Unix seconds; 0 when stored without an age limit
  };
  using List = std::list<Entry>;
  using It = typename List::iterator;

  int64_t now() const { return (s_.clock ? *s_.clock : ProcessClock()).UnixSeconds(); }

  It get(const K& key) {
    auto c = cache_.find(key);
    if (c == cache_.end()) return lru_.end();
    It it = c->second;
    if (!s_.stale_return && s_.max_age > 0 && it->expires <= now()) {
      remove(it);
      purge();
      return lru_.end();
    }
    lru_.splice(lru_.end(), lru_, it);
    if (s_.max_age > 0 && s_.update_age_on_get) it->expires = now() + s_.max_age;
    return it;
  }

  void set(const K& key, V value) {
    store(key, std::move(value), s_.max_age > 0 ? now() + s_.max_age : 0);
  }

  void store(const K& key, V value, int64_t expires) {
    if (auto c = cache_.find(key); c != cache_.end()) {
      It it = c->second;
      lru_.splice(lru_.end(), lru_, it);
      it->value = std::move(value);
      it->expires = expires;
    } else {
      lru_.push_back(Entry{key, std::move(value), expires});
      cache_.emplace(key, std::prev(lru_.end()));
      if (s_.max_size > 0 && lru_.size() > static_cast<std::size_t>(s_.max_size)) remove(lru_.begin());
    }
    purge();
  }

  void remove(It it) {
    Entry e = std::move(*it);
    cache_.erase(e.key);
    lru_.erase(it);
    if (s_.on_evict) s_.on_evict(e.key, e.value);
  }

  // Drops expired entries from the front; stops at the first live one.
  void purge() {
    if (s_.stale_return || s_.max_age <= 0) return;
    const int64_t t = now();
    while (!lru_.empty() && lru_.front().expires <= t) remove(lru_.begin());
  }

  Settings<K, V> s_;
  std::mutex mu_;
  List lru_;                                // guarded by mu_: front least, back most recent
  std::unordered_map<K, It, Hash> cache_;   // guarded by mu_
};

// A cache built with the given options.
template <typename K, typename V, typename... Opts>
std::unique_ptr<LruCache<K, V>> New(Opts&&... opts) {
  return std::make_unique<LruCache<K, V>>(std::forward<Opts>(opts)...);
}

}  // namespace lunvo::common::lru
