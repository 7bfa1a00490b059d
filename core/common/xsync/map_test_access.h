#pragma once
// Test-only view of a Map's internals: table length, seed, where a key lands, and the resize
// control word. Looking at the table makes it, as a first write would.

#include <cstdint>
#include <vector>

#include "common/xsync/map.h"

namespace lunvo::common::xsync {

struct MapTestAccess {
  template <typename M>
  static bool HasTable(const M& m) {
    return m.table_.load() != nullptr;  // without making one
  }
  template <typename M>
  static std::size_t TableLen(const M& m) {
    return (m.ensureInit(), m.table_.load())->length;
  }
  template <typename M>
  static uint64_t Seed(const M& m) {
    return (m.ensureInit(), m.table_.load())->seed;
  }
  template <typename M, typename K>
  static std::size_t BucketOf(const M& m, const K& key) {
    auto* t = (m.ensureInit(), m.table_.load());
    return detail::h1(m.hasher_(t->seed, key)) & (t->length - 1);
  }
  // n integer keys from `from` on that land in bucket b of the current table.
  template <typename M>
  static std::vector<uint32_t> KeysInBucket(const M& m, std::size_t b, std::size_t n, uint32_t from) {
    std::vector<uint32_t> keys;
    for (uint32_t k = from; keys.size() < n; ++k) {
      if (BucketOf(m, k) == b) keys.push_back(k);
    }
    return keys;
  }
  // Number of buckets (root and overflow) in the chain of root b.
  template <typename M>
  static std::size_t ChainLen(const M& m, std::size_t b) {
    std::size_t n = 0;
    for (auto* x = &(m.ensureInit(), m.table_.load())->buckets[b]; x; x = x->next.load()) ++n;
    return n;
  }
  template <typename M>
  static void LockBucket(M& m, std::size_t b) {
    (m.ensureInit(), m.table_.load())->buckets[b].mu.lock();
  }
  template <typename M>
  static void UnlockBucket(M& m, std::size_t b) {
    (m.ensureInit(), m.table_.load())->buckets[b].mu.unlock();
  }
  // Pretends a resize is running (odd sequence) or ends it, as a resizer would.
  template <typename M>
  static void BeginFakeResize(M& m) {
    m.resizeCtl_.store(m.resizeCtl_.load() + (1u << 5));
  }
  template <typename M>
  static void EndFakeResize(M& m) {
    m.resizeCtl_.store(m.resizeCtl_.load() + (1u << 5));
  }
  // Whether root b of the current table has been carried to (or dropped for) a successor.
  template <typename M>
  static bool Moved(const M& m, std::size_t b) {
    ebr::Guard g;
    return (m.ensureInit(), m.table_.load())->buckets[b].moved.load() != 0;
  }
  template <typename M>
  static bool Resizing(const M& m) {
    return (m.resizeCtl_.load() & (1u << 5)) != 0;
  }
  // Locks root b of the current table and returns a handle that unlocks that same bucket,
  // even once a resize has published another table.
  template <typename M>
  static auto* LockedBucket(M& m, std::size_t b) {
    auto* x = &(m.ensureInit(), m.table_.load())->buckets[b];
    x->mu.lock();
    return x;
  }
  template <typename B>
  static void Unlock(B* b) {
    b->mu.unlock();
  }
};

}  // namespace lunvo::common::xsync
