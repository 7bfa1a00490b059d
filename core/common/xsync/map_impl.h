/*
 * A write locks the root bucket of its key and only then checks that no resize is running and that
 * the table is still current. resizeCtl_ ties the parts together: its low five bits count helpers,
 * and the bits above hold a sequence number that is odd while a resize runs. The writer that makes
 * it odd builds the new table, moves buckets together with helpers, publishes the result and makes
 * the number even again. Callers stay pinned by an ebr::Guard throughout, which keeps the tables
 * they work on alive.
 */
#pragma once
// Out-of-line members of Map: the write path and the cooperative resize.

#include <thread>

namespace lunvo::common::xsync {

template <typename K, typename V, typename H, typename Q>
template <typename F>
std::pair<V, bool> Map<K, V, H, Q>::doCompute(const K& key, F&& fn, Lookup mode) {
  ensureInit();
  ebr::Guard guard;
  for (;;) {
    T* t = table_.load(std::memory_order_acquire);
    const std::size_t len = t->length;
    const uint64_t hash = hasher_(t->seed, key);
    const std::size_t idx = detail::h1(hash) & (len - 1);
    const uint8_t tag = detail::h2(hash);
    B* root = &t->buckets[idx];

    // A hit for LoadOrStore or a miss for a delete ends here without a lock. Otherwise the chain
    // is searched again below, as it may change before the lock is held.
    if (mode != kLookupNone) {
      const E* found = find(root, tag, key);
      if (found && mode == kLookupReturn) return {found->value, true};
      if (!found && mode == kLookupDelete) return {V{}, false};
    }

    std::unique_lock lk(root->mu);
    // Must be read after locking. resize sets the flag before transfer locks a bucket, so a writer
    // that sees it clear finishes before its bucket is copied.
    const uint64_t ctl = resizeCtl_.load(std::memory_order_seq_cst);
    if (ctl & kResizing) {
      lk.unlock();
      helpResize(ctl >> 5);
      continue;
    }
    // A whole resize may have passed between loading t and locking; a write to the old table would
    // be lost.
    if (table_.load(std::memory_order_acquire) != t) continue;  // lk unlocks

    B* freeBucket = nullptr;
    int freeSlot = -1;
    B* last = root;
    for (B* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
      last = b;
      const uint64_t tags = b->tags.load(std::memory_order_relaxed);
      uint64_t marks = detail::markZeroBytes(tags ^ detail::broadcast(tag));
      while (marks) {
        const int s = detail::firstMarkedByteIndex(marks);
        marks &= marks - 1;
        E* old = b->entries[s].load(std::memory_order_relaxed);
        if (!old || !eq_(old->key, key)) continue;
        // Every path that loops again does so before fn is called, so fn runs at most once. Store
        // relies on this, as its function moves the value out.
        auto [nv, op] = fn(old->value, true);
        switch (op) {
          case ComputeCancel:
            return {old->value, true};
          case ComputeUpdate:
            b->entries[s].store(new E{key, std::move(nv)}, std::memory_order_release);
            lk.unlock();
            ebr::RetireObject(old);
            return {old->value, true};  // still ours: we are pinned
          case ComputeDelete: {
            const uint64_t left = detail::setByte(tags, detail::kEmptyTag, s);
            b->tags.store(left, std::memory_order_release);
            b->entries[s].store(nullptr, std::memory_order_release);
            lk.unlock();
            t->addSize(idx, -1);
            ebr::RetireObject(old);
            if (left == detail::kEmptyTags) resize(t, kHintShrink);
            return {old->value, true};
          }
        }
      }
      // Only noted for now: the key may still sit further down the chain, and inserting early
      // would duplicate it.
      if (!freeBucket) {
        if (const uint64_t free = tags & detail::kSlotMarks) {
          freeBucket = b;
          freeSlot = detail::firstMarkedByteIndex(free);
        }
      }
    }

    if (freeBucket) {
      auto [nv, op] = fn(V{}, false);
      if (op != ComputeUpdate) return {V{}, false};
      auto* e = new E{key, std::move(nv)};
      const uint64_t tags = freeBucket->tags.load(std::memory_order_relaxed);
      // A reader that sees the tag before the pointer loads null, and find skips the slot.
      freeBucket->tags.store(detail::setByte(tags, tag, freeSlot), std::memory_order_release);
      freeBucket->entries[freeSlot].store(e, std::memory_order_release);
      lk.unlock();
      t->addSize(idx, 1);
      return {e->value, false};
    }

    // Every slot of the chain is taken: extend it, or grow when the map is full enough.
    const auto threshold = static_cast<int64_t>(static_cast<double>(len) * detail::kEntriesPerBucket * 0.75);
    // With 32 buckets of 5 slots the threshold is 120: at 120 entries the chain is extended, at
    // 121 the table grows.
    if (t->sumSize() <= threshold) {
      auto [nv, op] = fn(V{}, false);
      if (op != ComputeUpdate) return {V{}, false};
      auto* e = new E{key, std::move(nv)};
      auto* nb = new B();
      nb->tags.store(tag | (detail::kEmptyTags & ~0xffULL), std::memory_order_relaxed);
      nb->entries[0].store(e, std::memory_order_relaxed);
      // Linked only once filled, so a reader cannot reach a half-built bucket.
      last->next.store(nb, std::memory_order_release);
      lk.unlock();
      t->addSize(idx, 1);
      return {e->value, false};
    }
    // Released first, because moving this bucket takes the same lock.
    lk.unlock();
    resize(t, kHintGrow);
  }
}

template <typename K, typename V, typename H, typename Q>
void Map<K, V, H, Q>::resize(T* given, Hint hint) {
  // A cheap test before claiming the resize. With 128 buckets the limit is 640 / 128 = 5 entries.
  if (hint == kHintShrink) {
    if (growOnly_ || given->length == minTableLen_ ||
        given->sumSize() > static_cast<int64_t>((given->length * detail::kEntriesPerBucket) / 128)) {
      return;
    }
  }
  const uint64_t w = resizeCtl_.load(std::memory_order_seq_cst);
  const uint64_t seq = w >> 5;
  uint64_t expected = seq << 5;
  // From idle 0 the word becomes 32, sequence 1, and ends at 64, sequence 2. Three helpers in
  // between make it 35.
  if ((w & kResizing) || !resizeCtl_.compare_exchange_strong(expected, (seq + 1) << 5)) {
    helpResize(seq);
    return;
  }

  T* o = table_.load(std::memory_order_acquire);
  const std::size_t len = o->length;
  T* nt = nullptr;
  switch (hint) {
    case kHintGrow:
      nt = new T(len * 2, o->seed);
      break;
    case kHintShrink:
      // Tested again on the current table, which may no longer be the given one.
      if (len > minTableLen_ &&
          o->sumSize() <= static_cast<int64_t>((len * detail::kEntriesPerBucket) / 128)) {
        nt = new T(len / 2, MakeSeed());
      } else {
        std::lock_guard lk(resizeMu_);
        // A plain store loses no helper count: nextTable_ is still null, so nobody has joined.
        resizeCtl_.store((seq + 2) << 5, std::memory_order_seq_cst);
        resizeCond_.notify_all();
        return;
      }
      break;
    case kHintClear:
      nt = new T(minTableLen_, MakeSeed());
      break;
    default:
      std::fprintf(stderr, "unexpected resize hint: %d\n", static_cast<int>(hint));
      std::abort();
  }

  if (hint != kHintClear) {
    // Reset before nextTable_ is set, since helpers start claiming buckets as soon as they see the
    // new table.
    resizeIdx_.store(0, std::memory_order_seq_cst);
    nextTable_.store(nt, std::memory_order_seq_cst);
    transfer(o, nt);
  }
  while ((resizeCtl_.load(std::memory_order_seq_cst) & kHelperMask) != 0) std::this_thread::yield();
  // Published while the flag is still set; otherwise a writer could see no resize and write to the
  // old table.
  table_.store(nt, std::memory_order_seq_cst);
  nextTable_.store(nullptr, std::memory_order_seq_cst);
  {
    std::lock_guard lk(resizeMu_);
    // A helper may have joined after the wait above. The exchange succeeds only at a helper count
    // of zero, so no helper is left to disturb the next resize's index.
    for (;;) {
      uint64_t running = (seq + 1) << 5;
      if (resizeCtl_.compare_exchange_strong(running, (seq + 2) << 5)) break;
      std::this_thread::yield();
    }
    resizeCond_.notify_all();
  }
  // A clear moved nothing, so the entries go with the table; otherwise the new table now owns
  // them.
  if (hint == kHintClear) {
    detail::retireTableWithEntries(o);
  } else {
    detail::retireTableOnly(o);
  }
}

template <typename K, typename V, typename H, typename Q>
void Map<K, V, H, Q>::helpResize(uint64_t seq) {
  for (;;) {
    T* t = table_.load(std::memory_order_seq_cst);
    T* nt = nextTable_.load(std::memory_order_seq_cst);
    uint64_t ctl = resizeCtl_.load(std::memory_order_seq_cst);
    // Checked after both pointers are read, so a match shows that they belong to this resize.
    if ((ctl >> 5) != seq) return;
    // The new table is not ready, is already published, or the resize is a clear, which offers
    // nothing to move.
    if (nt == nullptr || nt == t) {
      std::this_thread::yield();
      continue;
    }
    // The limit of at most 31 keeps the count within its five bits.
    while ((ctl >> 5) == seq && static_cast<int32_t>(ctl & kHelperMask) < MaxResizeHelpers()) {
      if (resizeCtl_.compare_exchange_weak(ctl, ctl + 1)) {
        transfer(t, nt);
        resizeCtl_.fetch_sub(1, std::memory_order_seq_cst);
        break;
      }
    }
    waitForResize();
    return;
  }
}

template <typename K, typename V, typename H, typename Q>
void Map<K, V, H, Q>::waitForResize() {
  std::unique_lock lk(resizeMu_);
  resizeCond_.wait(lk, [this] { return (resizeCtl_.load(std::memory_order_seq_cst) & kResizing) == 0; });
}

template <typename K, typename V, typename H, typename Q>
void Map<K, V, H, Q>::transfer(T* from, T* to) {
  const auto oldLen = static_cast<int64_t>(from->length);
  // With 8192 buckets and 7 helpers a chunk is 1024 / 7 = 146; small tables use 64.
  const int64_t chunk = std::max<int64_t>(64, (oldLen / 8) / MaxResizeHelpers());
  // Growth keeps the same seed, so old bucket j feeds only new buckets j and j + oldLen, and each
  // old bucket is moved by one task: the destinations need no lock. A shrink reseeds and
  // mixes buckets, so it locks them.
  const bool lockDest = to->length < from->length;
  for (;;) {
    // The atomic add gives each range to one thread. With 32 buckets the first claim is cut to
    // 0..32, and the next starts at 64 and returns.
    int64_t end = resizeIdx_.fetch_add(chunk, std::memory_order_seq_cst) + chunk;
    const int64_t start = std::max<int64_t>(end - chunk, 0);
    if (start > oldLen) return;
    end = std::min(end, oldLen);
    int64_t moved = 0;
    for (int64_t i = start; i < end; ++i) moved += transferBucket(&from->buckets[i], to, lockDest);
    to->addSize(static_cast<std::size_t>(start), moved);
  }
}

template <typename K, typename V, typename H, typename Q>
int64_t Map<K, V, H, Q>::transferBucket(B* oldRoot, T* to, bool lockDest) {
  int64_t count = 0;
  // Waits for a writer that passed the flag check before the resize began. The old chain is left
  // intact for readers.
  std::lock_guard lk(oldRoot->mu);
  for (B* b = oldRoot; b; b = b->next.load(std::memory_order_relaxed)) {
    for (auto& slot : b->entries) {
      E* e = slot.load(std::memory_order_relaxed);
      if (!e) continue;
      // In growth from 32 to 64 buckets, an h1 of 37 moves from bucket 5 to bucket 37.
      const uint64_t hash = hasher_(to->seed, e->key);
      B* dest = &to->buckets[detail::h1(hash) & (to->length - 1)];
      if (lockDest) {
        std::lock_guard dl(dest->mu);
        appendToBucket(detail::h2(hash), e, dest);
      } else {
        appendToBucket(detail::h2(hash), e, dest);
      }
      ++count;
    }
  }
  return count;
}

// Needs no key comparison, as keys in the old table are unique. Relaxed stores are enough because
// readers reach this table only after resize publishes it.
template <typename K, typename V, typename H, typename Q>
void Map<K, V, H, Q>::appendToBucket(uint8_t tag, E* e, B* root) {
  B* last = root;
  for (B* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
    last = b;
    const uint64_t tags = b->tags.load(std::memory_order_relaxed);
    for (int s = 0; s < detail::kEntriesPerBucket; ++s) {
      if (b->entries[s].load(std::memory_order_relaxed) == nullptr) {
        b->tags.store(detail::setByte(tags, tag, s), std::memory_order_relaxed);
        b->entries[s].store(e, std::memory_order_relaxed);
        return;
      }
    }
  }
  auto* nb = new B();
  nb->tags.store(tag | (detail::kEmptyTags & ~0xffULL), std::memory_order_relaxed);
  nb->entries[0].store(e, std::memory_order_relaxed);
  last->next.store(nb, std::memory_order_relaxed);
}

}  // namespace lunvo::common::xsync
