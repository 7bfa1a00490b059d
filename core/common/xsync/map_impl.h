#pragma once
// Out-of-line members of Map: the write path and the cooperative resize, in which nobody waits.

#include <algorithm>

namespace lunvo::common::xsync {

template <typename K, typename V, typename H, typename Q>
template <typename F>
std::pair<V, bool> Map<K, V, H, Q>::doCompute(const K& key, F&& fn, Lookup mode) {
  ensureInit();
  ebr::Guard guard;
  bool helped = false;
  T* t = table_.load(std::memory_order_acquire);
  for (;;) {
    const std::size_t len = t->length;
    const uint64_t hash = hasher_(t->seed, key);
    const std::size_t idx = detail::h1(hash) & (len - 1);
    const uint8_t tag = detail::h2(hash);
    B* root = &t->buckets[idx];

    if (mode != kLookupNone) {
      const E* found = lookup(t, key);
      if (found && mode == kLookupReturn) return {found->value, true};
      if (!found && mode == kLookupDelete) return {V{}, false};
    }

    // A writer that meets a resize lends a hand once, then goes on with its own write: it never
    // waits for the resize to end.
    if (!helped) {
      const uint64_t ctl = resizeCtl_.load(std::memory_order_seq_cst);
      if (ctl & kResizing) {
        helped = true;
        helpResize(ctl >> 5);
        t = table_.load(std::memory_order_acquire);
        continue;
      }
    }

    std::unique_lock lk(root->mu);
    if (root->moved.load(std::memory_order_relaxed) != 0) {
      // Carried: the key lives in the successor now, published or not.
      lk.unlock();
      t = t->next.load(std::memory_order_acquire);
      continue;
    }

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
      freeBucket->tags.store(detail::setByte(tags, tag, freeSlot), std::memory_order_release);
      freeBucket->entries[freeSlot].store(e, std::memory_order_release);
      lk.unlock();
      t->addSize(idx, 1);
      return {e->value, false};
    }

    // Every slot of the chain is taken: extend it, or grow when the map is full enough. A table
    // that is itself being resized or replaced (or not yet published) is extended: its own
    // resize comes after the running one.
    const auto threshold = static_cast<int64_t>(static_cast<double>(len) * detail::kEntriesPerBucket * 0.75);
    const bool canGrow = t == table_.load(std::memory_order_acquire) &&
                         (resizeCtl_.load(std::memory_order_seq_cst) & kResizing) == 0;
    if (!canGrow || t->sumSize() <= threshold) {
      auto [nv, op] = fn(V{}, false);
      if (op != ComputeUpdate) return {V{}, false};
      auto* e = new E{key, std::move(nv)};
      auto* nb = new B();
      nb->tags.store(tag | (detail::kEmptyTags & ~0xffULL), std::memory_order_relaxed);
      nb->entries[0].store(e, std::memory_order_relaxed);
      last->next.store(nb, std::memory_order_release);
      lk.unlock();
      t->addSize(idx, 1);
      return {e->value, false};
    }
    lk.unlock();
    resize(t, kHintGrow);
    t = table_.load(std::memory_order_acquire);
  }
}

template <typename K, typename V, typename H, typename Q>
bool Map<K, V, H, Q>::resize(T* given, Hint hint) {
  if (hint == kHintShrink) {
    if (growOnly_ || given->length == minTableLen_ ||
        given->sumSize() > static_cast<int64_t>((given->length * detail::kEntriesPerBucket) / 128)) {
      return false;
    }
  }
  // Start a resize unless one runs; the helper count in the low bits is left as it is (a helper
  // of the last resize may still be on its way out).
  uint64_t w = resizeCtl_.load(std::memory_order_seq_cst);
  for (;;) {
    if (w & kResizing) {
      helpResize(w >> 5);
      return false;
    }
    if (resizeCtl_.compare_exchange_weak(w, w + kResizing, std::memory_order_seq_cst)) break;
  }

  T* o = table_.load(std::memory_order_acquire);
  const std::size_t len = o->length;
  T* nt = nullptr;
  switch (hint) {
    case kHintGrow:
      nt = new T(len * 2, o->seed);
      break;
    case kHintShrink:
      if (len > minTableLen_ &&
          o->sumSize() <= static_cast<int64_t>((len * detail::kEntriesPerBucket) / 128)) {
        nt = new T(len / 2, MakeSeed());
      } else {
        resizeCtl_.fetch_add(kResizing, std::memory_order_seq_cst);
        return false;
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
    o->transferring.store(true, std::memory_order_seq_cst);
    o->next.store(nt, std::memory_order_seq_cst);
    transfer(o, nt);  // whoever carries the last bucket publishes
    return true;
  }
  // A clear carries nothing: it marks every chain, so writers go to the empty successor from
  // then on, and drops the old table with its entries.
  o->next.store(nt, std::memory_order_seq_cst);
  for (std::size_t i = 0; i < len; ++i) {
    B* root = &o->buckets[i];
    int64_t n = 0;
    std::lock_guard lk(root->mu);
    for (B* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
      for (auto& slot : b->entries) n += slot.load(std::memory_order_relaxed) != nullptr;
    }
    root->moved.store(1, std::memory_order_release);
    o->movedEntries.fetch_add(n, std::memory_order_acq_rel);
  }
  publish(o, nt, true);
  return true;
}

template <typename K, typename V, typename H, typename Q>
void Map<K, V, H, Q>::publish(T* from, T* to, bool cleared) {
  table_.store(to, std::memory_order_seq_cst);
  resizeCtl_.fetch_add(kResizing, std::memory_order_seq_cst);  // the sequence is even again
  if (cleared) {
    detail::retireTableWithEntries(from);
  } else {
    detail::retireTableOnly(from);
  }
}

template <typename K, typename V, typename H, typename Q>
void Map<K, V, H, Q>::helpResize(uint64_t seq) {
  T* t = table_.load(std::memory_order_seq_cst);
  T* nt = t->next.load(std::memory_order_seq_cst);
  if (nt == nullptr || !t->transferring.load(std::memory_order_seq_cst)) return;
  uint64_t ctl = resizeCtl_.load(std::memory_order_seq_cst);
  while ((ctl >> 5) == seq && (ctl & kResizing) &&
         static_cast<int32_t>(ctl & kHelperMask) < MaxResizeHelpers()) {
    if (resizeCtl_.compare_exchange_weak(ctl, ctl + 1)) {
      transfer(t, nt);
      resizeCtl_.fetch_sub(1, std::memory_order_seq_cst);
      return;
    }
  }
}

template <typename K, typename V, typename H, typename Q>
void Map<K, V, H, Q>::transfer(T* from, T* to) {
  const auto oldLen = static_cast<int64_t>(from->length);
  const int64_t chunk = std::max<int64_t>(64, (oldLen / 8) / MaxResizeHelpers());
  // Writers may already be at work in the new table (on the chains carried so far), so the
  // destination buckets are always locked.
  for (;;) {
    const int64_t start = from->transferIdx.fetch_add(chunk, std::memory_order_seq_cst);
    if (start >= oldLen) return;
    const int64_t end = std::min(start + chunk, oldLen);
    int64_t moved = 0;
    for (int64_t i = start; i < end; ++i) moved += transferBucket(&from->buckets[i], to, true);
    to->addSize(static_cast<std::size_t>(start), moved);
    from->movedEntries.fetch_add(moved, std::memory_order_acq_rel);
    if (from->transferred.fetch_add(end - start, std::memory_order_acq_rel) + (end - start) == oldLen) {
      publish(from, to, false);
      return;
    }
  }
}

template <typename K, typename V, typename H, typename Q>
int64_t Map<K, V, H, Q>::transferBucket(B* oldRoot, T* to, bool lockDest) {
  int64_t count = 0;
  std::lock_guard lk(oldRoot->mu);
  for (B* b = oldRoot; b; b = b->next.load(std::memory_order_relaxed)) {
    for (auto& slot : b->entries) {
      E* e = slot.load(std::memory_order_relaxed);
      if (!e) continue;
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
  oldRoot->moved.store(1, std::memory_order_release);
  return count;
}

template <typename K, typename V, typename H, typename Q>
void Map<K, V, H, Q>::appendToBucket(uint8_t tag, E* e, B* root) {
  B* last = root;
  for (B* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
    last = b;
    const uint64_t tags = b->tags.load(std::memory_order_relaxed);
    for (int s = 0; s < detail::kEntriesPerBucket; ++s) {
      if (b->entries[s].load(std::memory_order_relaxed) == nullptr) {
        // Readers may already search this table (the chain's keys were carried here), so
        // the entry is published as a writer would.
        b->tags.store(detail::setByte(tags, tag, s), std::memory_order_release);
        b->entries[s].store(e, std::memory_order_release);
        return;
      }
    }
  }
  auto* nb = new B();
  nb->tags.store(tag | (detail::kEmptyTags & ~0xffULL), std::memory_order_relaxed);
  nb->entries[0].store(e, std::memory_order_relaxed);
  last->next.store(nb, std::memory_order_release);
}

}  // namespace lunvo::common::xsync
