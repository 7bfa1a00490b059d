#pragma once
// The concurrent map's storage: cache-line buckets of five slots chained into overflow
// buckets, striped entry counters, and the tag arithmetic that tests five slots at once.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/xsync/ebr.h"

namespace lunvo::common::xsync::detail {

constexpr int kEntriesPerBucket = 5;
constexpr uint64_t kEmptyTags = 0x8080808080808080ULL;   // every slot empty
constexpr uint64_t kSlotMarks = 0x0000008080808080ULL;   // the high bit of the five slot bytes
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint8_t kEmptyTag = 0x80;

inline uint64_t h1(uint64_t hash) { return hash >> 7; }
inline uint8_t h2(uint64_t hash) { return static_cast<uint8_t>(hash & 0x7f); }
inline uint64_t broadcast(uint8_t b) { return kOnes * b; }
// Marks (bit 8i+7) the slots whose tag byte is zero; may also mark the byte above a true
// match, which the key comparison then rejects.
inline uint64_t markZeroBytes(uint64_t w) { return (w - kOnes) & ~w & kSlotMarks; }
inline int firstMarkedByteIndex(uint64_t marks) { return __builtin_ctzll(marks) >> 3; }
inline uint64_t setByte(uint64_t w, uint8_t b, int idx) {
  const int shift = idx << 3;
  return (w & ~(0xffULL << shift)) | (static_cast<uint64_t>(b) << shift);
}

// A four-byte mutex, so a bucket fits one cache line: spins briefly, then sleeps on a futex.
class BucketMutex {
public:
  void lock() {
    uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    lockSlow();
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

private:
  void lockSlow() {
    for (int i = 0; i < 64; ++i) {
      uint32_t c = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(c, 1, std::memory_order_acquire)) {
        return;
      }
      __builtin_ia32_pause();
    }
    // 2 = locked with possible sleepers: the unlocker then wakes one.
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  std::atomic<uint32_t> state_{0};  // 0 free, 1 locked, 2 locked with sleepers
};

template <typename K, typename V>
struct Entry {
  const K key;
  const V value;
};

template <typename K, typename V>
struct alignas(64) Bucket {
  std::atomic<uint64_t> tags{kEmptyTags};
  std::atomic<Entry<K, V>*> entries[kEntriesPerBucket]{};
  std::atomic<Bucket*> next{nullptr};
  BucketMutex mu;  // used in root buckets only; guards the whole chain against writers
  // Root buckets only: set under mu once a resize has carried (or a clear dropped) the chain.
  // From then on the chain is frozen and its keys live in the table's successor.
  std::atomic<uint32_t> moved{0};
};
static_assert(sizeof(Bucket<int, int>) == 64, "a bucket is one cache line");

struct alignas(64) CounterStripe {
  std::atomic<int64_t> c{0};
};

template <typename K, typename V>
struct Table {
  using B = Bucket<K, V>;
  Table(std::size_t len, uint64_t seed_)
      : length(len),
        stripes(std::clamp<std::size_t>(len / 1024, 8, 32)),
        seed(seed_),
        buckets(new B[len]),
        size(new CounterStripe[stripes]) {}

  // Frees the overflow buckets; the root buckets go with the array.
  ~Table() {
    for (std::size_t i = 0; i < length; ++i) {
      B* b = buckets[i].next.load(std::memory_order_relaxed);
      while (b) {
        B* n = b->next.load(std::memory_order_relaxed);
        delete b;
        b = n;
      }
    }
  }

  template <typename F>
  void forEachEntry(F&& f) {
    for (std::size_t i = 0; i < length; ++i) {
      for (B* b = &buckets[i]; b; b = b->next.load(std::memory_order_relaxed)) {
        for (auto& slot : b->entries) {
          if (auto* e = slot.load(std::memory_order_relaxed)) f(e);
        }
      }
    }
  }

  void addSize(std::size_t bucketIdx, int64_t delta) {
    size[bucketIdx & (stripes - 1)].c.fetch_add(delta, std::memory_order_relaxed);
  }
  int64_t sumSize() const {
    int64_t s = 0;
    for (std::size_t i = 0; i < stripes; ++i) s += size[i].c.load(std::memory_order_relaxed);
    return s;
  }

  const std::size_t length;
  const std::size_t stripes;
  const uint64_t seed;
  std::unique_ptr<B[]> buckets;
  std::unique_ptr<CounterStripe[]> size;
  // Set once, when a resize or clear of this table begins: the table that takes its keys.
  std::atomic<Table*> next{nullptr};
  // A grow or shrink (not a clear): helpers may join the transfer.
  std::atomic<bool> transferring{false};
  // The next bucket index to hand out, the buckets carried so far and the entries they held.
  std::atomic<int64_t> transferIdx{0};
  std::atomic<int64_t> transferred{0};
  std::atomic<int64_t> movedEntries{0};
};

// A table left behind by a resize: its entries live on in the new table.
template <typename K, typename V>
void retireTableOnly(Table<K, V>* t) {
  ebr::RetireObject(t);
}

// A table dropped by a clear: its entries go with it.
template <typename K, typename V>
void retireTableWithEntries(Table<K, V>* t) {
  ebr::Retire(t, [](void* p) {
    auto* tbl = static_cast<Table<K, V>*>(p);
    tbl->forEachEntry([](Entry<K, V>* e) { delete e; });
    delete tbl;
  });
}

}  // namespace lunvo::common::xsync::detail
