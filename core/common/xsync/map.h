#pragma once
// Map: the engine's concurrent hash map.
//
// Reads take no lock and never wait. A writer locks only the root bucket of its key's chain.
// The entry count lives in striped counters. When the table must grow or shrink, the writer
// that notices starts a resize and carries the buckets over one by one; writers arriving
// meanwhile may help. Nothing waits for a resize: once a bucket is carried its root is marked,
// and reads and writes of its keys go on in the new table, while the other buckets are still
// read and written in the old one. Whoever carries the last bucket publishes the new table. So
// no writer ever sleeps on another thread's work (the engine's io threads write these maps).

// Growth: an insert whose chain is full grows the table (doubling, same seed) when the map
// holds more than length * 5 * 0.75 entries; below that the chain gets an overflow bucket.
// Shrink: a delete that empties its bucket halves the table (fresh seed) when the map holds at
// most (length * 5) / 128 entries and the table is longer than its minimum of 32 buckets.
//
// Replaced entries, removed entries and old tables are handed to epoch-based reclamation, so a
// reader (or a Range callback) may keep using what it found. Values are returned by copy; a
// value that is a shared pointer therefore keeps its object alive in the caller's hands.
//
// Callbacks: the function of LoadOrStoreFn and Compute runs under the key's bucket lock and
// must not call the same map. The function given to Range runs with no lock and may.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "common/xsync/ebr.h"
#include "common/xsync/hash.h"
#include "common/xsync/map_table.h"

namespace lunvo::common::xsync {

// What the value function of Compute asks for.
enum ComputeOp : int { ComputeCancel = 0, ComputeUpdate = 1, ComputeDelete = 2 };

// clamp(parallelism - 1, 1, 31): how many writers may help one resize besides its starter.
int32_t MaxResizeHelpers();

struct MapTestAccess;

template <typename K, typename V, typename Hasher = SeededHash<K>, typename Eq = std::equal_to<K>>
class Map {
public:
  Map() = default;
  ~Map() {
    if (auto* t = table_.load(std::memory_order_relaxed)) {
      t->forEachEntry([](E* e) { delete e; });
      delete t;
    }
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // (value, true) when present; (V{}, false) otherwise. Lock-free.
  std::pair<V, bool> Load(const K& key) const {
    ebr::Guard g;
    // A map never written to has no table: reads find nothing and allocate nothing (a map per
    // object, as a proxy's per-URL state, mostly stays empty). The table is never taken back.
    const T* t = table_.load(std::memory_order_acquire);
    if (!t) return {V{}, false};
    if (const E* e = lookup(t, key)) return {e->value, true};
    return {V{}, false};
  }

  void Store(const K& key, V value) {
    doCompute(key, [&](const V&, bool) { return std::pair<V, ComputeOp>(std::move(value), ComputeUpdate); },
              kLookupNone);
  }

  // The present value and true; otherwise stores value and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return doCompute(key, [&](const V& old, bool loaded) {
      return loaded ? std::pair<V, ComputeOp>(old, ComputeCancel)
                    : std::pair<V, ComputeOp>(std::move(value), ComputeUpdate);
    }, kLookupReturn);
  }

  // As LoadOrStore, but the value is made by fn, called at most once and only when the key is
  // absent, with the key's bucket locked.
  template <typename F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& fn) {
    return doCompute(key, [&](const V& old, bool loaded) {
      return loaded ? std::pair<V, ComputeOp>(old, ComputeCancel)
                    : std::pair<V, ComputeOp>(fn(), ComputeUpdate);
    }, kLookupReturn);
  }

  // Removes key: (its value, true), or (V{}, false) when absent (then without any lock).
  std::pair<V, bool> LoadAndDelete(const K& key) {
    return doCompute(key, [](const V& old, bool) { return std::pair<V, ComputeOp>(old, ComputeDelete); },
                     kLookupDelete);
  }

  void Delete(const K& key) { LoadAndDelete(key); }

  // fn(old value or V{}, loaded) -> (new value, op), under the key's bucket lock. Returns the
  // old value and true when the key was present; the stored value and false when it was absent
  // and fn stored one; (V{}, false) when it was absent and fn stored nothing.
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    return doCompute(key, std::forward<F>(fn), kLookupNone);
  }

  // Calls f(key, value) for the entries, chain by chain, until f returns false. Each chain is
  // seen as it was when it was locked; f runs unlocked and may change the map. A chain that a
  // resize has carried meanwhile is seen in the table that took it.
  template <typename F>
  void Range(F&& f) const {
    ebr::Guard g;
    T* t = table_.load(std::memory_order_acquire);
    if (!t) return;
    std::vector<Carried> carried;
    rangeTable(t, carried, f);
  }

  // Entries counted by the current table's stripes; not a snapshot.
  int64_t Size() const {
    ebr::Guard g;
    const T* t = table_.load(std::memory_order_acquire);
    int64_t n = 0;
    // While a resize runs, the old table counts what its chains not yet carried hold, and its
    // successor the rest.
    for (; t; t = t->next.load(std::memory_order_acquire)) {
      n += t->sumSize() - t->movedEntries.load(std::memory_order_acquire);
    }
    return n;
  }

  // Drops every entry. When a resize is running, deletes the entries one by one instead of
  // waiting for it.
  void Clear() {
    ebr::Guard g;
    T* t = table_.load(std::memory_order_acquire);
    if (!t) return;
    if (resize(t, kHintClear)) return;
    Range([this](const K& k, const V&) {
      Delete(k);
      return true;
    });
  }

private:
  friend struct MapTestAccess;
  using E = detail::Entry<K, V>;
  using B = detail::Bucket<K, V>;
  using T = detail::Table<K, V>;
  enum Lookup { kLookupNone = 0, kLookupReturn = 1, kLookupDelete = 2 };
  enum Hint { kHintGrow = 0, kHintShrink = 1, kHintClear = 2 };
  static constexpr uint64_t kResizing = 1ULL << 5;
  static constexpr uint64_t kHelperMask = 0x1f;

  void ensureInit() const {
    if (table_.load(std::memory_order_acquire) != nullptr) [[likely]] return;
    std::call_once(initOnce_, [this] {
      if (minTableLen_ == 0) minTableLen_ = 32;
      auto* t = new T(minTableLen_, MakeSeed());
      minTableLen_ = t->length;
      table_.store(t, std::memory_order_release);
    });
  }

  // The entry of key, following carried chains into the tables that took them.
  const E* lookup(const T* t, const K& key) const {
    for (;;) {
      const uint64_t h = hasher_(t->seed, key);
      const B* root = &t->buckets[detail::h1(h) & (t->length - 1)];
      if (root->moved.load(std::memory_order_acquire) == 0) return find(root, detail::h2(h), key);
      t = t->next.load(std::memory_order_acquire);
    }
  }

  // A table Range met whose carried chains it looks for in the successor: a key of the
  // successor is reported there only when its chain in this table had been carried.
  struct Carried {
    const T* table;
    std::vector<bool> buckets;
  };
  bool carriedEverywhere(const std::vector<Carried>& carried, const K& key) const {
    for (const auto& c : carried) {
      const uint64_t h = hasher_(c.table->seed, key);
      if (!c.buckets[detail::h1(h) & (c.table->length - 1)]) return false;
    }
    return true;
  }

  template <typename F>
  bool rangeTable(const T* t, std::vector<Carried>& carried, F& f) const {
    E* inline_buf[16 * detail::kEntriesPerBucket];
    std::vector<E*> heap;
    std::vector<bool> movedHere;
    for (std::size_t i = 0; i < t->length; ++i) {
      std::size_t n = 0;
      bool spilled = false;
      {
        std::lock_guard lk(t->buckets[i].mu);
        if (t->buckets[i].moved.load(std::memory_order_relaxed) != 0) {
          if (movedHere.empty()) movedHere.resize(t->length, false);
          movedHere[i] = true;
          continue;
        }
        for (const B* b = &t->buckets[i]; b; b = b->next.load(std::memory_order_relaxed)) {
          for (const auto& slot : b->entries) {
            E* e = slot.load(std::memory_order_relaxed);
            if (!e || !carriedEverywhere(carried, e->key)) continue;
            if (!spilled && n == std::size(inline_buf)) {
              heap.assign(inline_buf, inline_buf + n);
              spilled = true;
            }
            if (spilled) {
              heap.push_back(e);
            } else {
              inline_buf[n] = e;
            }
            ++n;
          }
        }
      }
      E* const* items = spilled ? heap.data() : inline_buf;
      for (std::size_t j = 0; j < n; ++j) {
        if (!f(items[j]->key, items[j]->value)) return false;
      }
      heap.clear();
    }
    if (movedHere.empty()) return true;
    // Some chains were carried before we reached them: their keys are in the successor now.
    carried.push_back(Carried{t, std::move(movedHere)});
    return rangeTable(t->next.load(std::memory_order_acquire), carried, f);
  }

  const E* find(const B* root, uint8_t tag, const K& key) const {
    for (const B* b = root; b; b = b->next.load(std::memory_order_acquire)) {
      uint64_t marks = detail::markZeroBytes(b->tags.load(std::memory_order_acquire) ^ detail::broadcast(tag));
      while (marks) {
        const E* e = b->entries[detail::firstMarkedByteIndex(marks)].load(std::memory_order_acquire);
        if (e && eq_(e->key, key)) return e;
        marks &= marks - 1;
      }
    }
    return nullptr;
  }

  template <typename F>
  std::pair<V, bool> doCompute(const K& key, F&& fn, Lookup mode);
  bool resize(T* given, Hint hint);
  void helpResize(uint64_t seq);
  void transfer(T* from, T* to);
  void publish(T* from, T* to, bool cleared);
  int64_t transferBucket(B* oldRoot, T* to, bool lockDest);
  static void appendToBucket(uint8_t tag, E* e, B* root);

  mutable std::once_flag initOnce_;
  mutable std::atomic<T*> table_{nullptr};
  std::atomic<uint64_t> resizeCtl_{0};
  mutable std::size_t minTableLen_ = 0;
  bool growOnly_ = false;
  [[no_unique_address]] Hasher hasher_{};
  [[no_unique_address]] Eq eq_{};
};

}  // namespace lunvo::common::xsync

#include "common/xsync/map_impl.h"
