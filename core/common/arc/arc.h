#pragma once
// ARC: an adaptive replacement cache. Two lists hold cached entries (T1: seen once recently,
// T2: seen at least twice) and two ghost lists remember keys recently dropped from them
// without their values (B1, B2); the target size p of T1 moves towards whichever side the
// ghost hits favour. Each entry carries an expiry that the cache stores and returns but never
// acts on: the caller judges freshness.
//
// Capacity: WithSize(n) with n >= 1. A capacity of 0 or less (a cache made without WithSize,
// or a configured size that reached it unchanged) never disables eviction: the default
// capacity of 4096 applies instead.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "common/base/clock.h"

namespace lunvo::common::arc {

inline constexpr int kDefaultCapacity = 4096;

struct Settings {
  int size = 0;
};

inline auto WithSize(int n) { return [n](Settings& s) { s.size = n; }; }

struct ArcTestAccess;

template <typename K, typename V, typename Hash = std::hash<K>>
class ARC {
public:
  template <typename... Opts>
  explicit ARC(Opts&&... opts) {
    Settings s;
    (opts(s), ...);
    c_ = s.size > 0 ? s.size : kDefaultCapacity;
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  // (value, true) for an entry that holds a value; a ghost or unknown key is a miss (a ghost
  // read still adapts p and moves the ghost).
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    Entry* e = get(key);
    if (!e || e->ghost) return {V{}, false};
    return {e->value, true};
  }

  // As Get, with the stored expiry (past expiries included).
  std::tuple<V, WallTime, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    Entry* e = get(key);
    if (!e || e->ghost) return {V{}, WallTime{}, false};
    return {e->value, WallTime(std::chrono::seconds(e->expires)), true};
  }

  void SetWithExpire(const K& key, V value, WallTime expires) {
    const int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      Entry* e = it->second.get();
      if (e->ghost) ++len_;
      e->value = std::move(value);
      e->ghost = false;
      e->expires = exp;
      req(e);
      return;
    }
    ++len_;
    auto e = std::make_unique<Entry>(Entry{key, std::move(value), kNone, {}, false, exp});
    req(e.get());
    cache_.emplace(key, std::move(e));
  }

  // Entries that hold a value.
  int Len() {
    std::lock_guard lk(mu_);
    return len_;
  }

  // Back to the state after construction; the capacity stays.
  void Clear() {
    std::lock_guard lk(mu_);
    p_ = 0;
    for (auto& l : lists_) l = {};
    len_ = 0;
    cache_.clear();
  }

private:
  friend struct ArcTestAccess;
  enum ListId { kNone = -1, kT1 = 0, kB1 = 1, kT2 = 2, kB2 = 3 };
  struct Entry;
  using List = std::list<Entry*>;  // front: most recently used
  struct Entry {
    K key;
    V value;
    ListId ll;
    typename List::iterator el;
    bool ghost;
    int64_t expires;  // Unix seconds
  };

  int size(ListId l) const { return static_cast<int>(lists_[l].size()); }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    req(it->second.get());
    return it->second.get();
  }

  void setMRU(Entry* e, ListId l) {
    if (e->ll != kNone) lists_[e->ll].erase(e->el);
    e->ll = l;
    lists_[l].push_front(e);
    e->el = lists_[l].begin();
  }

  // Drops the LRU entry of l from the cache altogether.
  void delLRU(ListId l) {
    if (lists_[l].empty()) return;
    Entry* e = lists_[l].back();
    lists_[l].pop_back();
    if (!e->ghost) --len_;
    cache_.erase(e->key);
  }

  // Turns the LRU entry of T1 or T2 into a ghost in B1 or B2.
  void replace(const Entry* x) {
    const int n = size(kT1);
    ListId from = kT2, to = kB2;
    if (n > 0 && (n > p_ || (x->ll == kB2 && n == p_))) {
      from = kT1;
      to = kB1;
    }
    if (lists_[from].empty()) return;
    Entry* e = lists_[from].back();
    if (!e->ghost) --len_;
    e->value = V{};
    e->ghost = true;
    setMRU(e, to);
  }

  void req(Entry* x) {
    switch (x->ll) {
      case kT1:
      case kT2:
        setMRU(x, kT2);
        return;
      case kB1: {
        const int d = size(kB1) < size(kB2) ? size(kB2) / size(kB1) : 1;
        p_ = std::min(p_ + d, c_);
        replace(x);
        setMRU(x, kT2);
        return;
      }
      case kB2: {
        const int d = size(kB2) < size(kB1) ? size(kB1) / size(kB2) : 1;
        p_ = std::max(p_ - d, 0);
        replace(x);
        setMRU(x, kT2);
        return;
      }
      case kNone:
        break;
    }
    const int l1 = size(kT1) + size(kB1);
    if (l1 == c_) {
      if (size(kT1) < c_) {
        delLRU(kB1);
        replace(x);
      } else {
        delLRU(kT1);
      }
    } else if (l1 < c_) {
      const int total = l1 + size(kT2) + size(kB2);
      if (total >= c_) {
        if (total == 2 * c_) delLRU(kB2);
        replace(x);
      }
    }
    setMRU(x, kT1);
  }

  std::mutex mu_;
  int p_ = 0;        // guarded by mu_
  int c_ = 0;
  List lists_[4];    // guarded by mu_: T1, B1, T2, B2
  int len_ = 0;      // guarded by mu_
  std::unordered_map<K, std::unique_ptr<Entry>, Hash> cache_;  // guarded by mu_
};

// A cache built with the given options.
template <typename K, typename V, typename... Opts>
std::unique_ptr<ARC<K, V>> New(Opts&&... opts) {
  return std::make_unique<ARC<K, V>>(std::forward<Opts>(opts)...);
}

}  // namespace lunvo::common::arc
