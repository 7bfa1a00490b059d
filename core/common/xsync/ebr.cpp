#include "common/xsync/ebr.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace lunvo::common::xsync::ebr {

namespace {

struct Retired {
  void* p;
  Deleter del;
  uint64_t epoch;  // the global epoch seen right after the object was unlinked
};

// Orders a store before the loads that follow it. ThreadSanitizer does not model fences; the
// happens-before edges it checks come from the seq_cst accesses of the pin state and epoch.
inline void storeLoadBarrier() {
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// One per thread that ever pinned. Records are never freed; an exited thread's record is
// reused by the next thread that registers.
struct alignas(64) Record {
  // (epoch << 1) | 1 while pinned, 0 while not.
  std::atomic<uint64_t> state{0};
  std::atomic<bool> in_use{false};
  Record* next = nullptr;  // registry link, written once before publication
  // Owner-only.
  uint32_t nest = 0;
  std::vector<Retired> retired;
};

// Objects retired at epoch e are free once the global epoch reaches e + 2: moving from e to
// e + 1 needs every pinned thread to have pinned at e, and from e + 1 to e + 2 every pinned
// thread to have pinned at e + 1, which is after the unlink.
constexpr uint64_t kGrace = 2;
constexpr std::size_t kCollectEvery = 128;

struct Domain {
  std::atomic<uint64_t> global{1};
  std::atomic<Record*> head{nullptr};
  std::mutex orphans_mu;
  std::vector<Retired> orphans;  // guarded by orphans_mu: left behind by exited threads
};

Domain& domain() {
  static Domain* d = new Domain();  // lives for the process: threads may exit after statics
  return *d;
}

Record* acquireRecord() {
  Domain& d = domain();
  for (Record* r = d.head.load(std::memory_order_acquire); r; r = r->next) {
    bool expected = false;
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return r;
    }
  }
  auto* r = new Record();
  r->in_use.store(true, std::memory_order_relaxed);
  Record* head = d.head.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!d.head.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

void releaseRecord(Record* r) {
  if (!r->retired.empty()) {
    Domain& d = domain();
    std::lock_guard lk(d.orphans_mu);
    d.orphans.insert(d.orphans.end(), r->retired.begin(), r->retired.end());
    r->retired.clear();
    r->retired.shrink_to_fit();
  }
  r->nest = 0;
  r->state.store(0, std::memory_order_release);
  r->in_use.store(false, std::memory_order_release);
}

// The thread's record. The plain pointer is what the hot path reads (no TLS guard call); the
// handle exists only so the record is given back when the thread exits.
thread_local Record* tl_rec = nullptr;

struct ThreadHandle {
  ~ThreadHandle() {
    if (tl_rec) releaseRecord(tl_rec);
    tl_rec = nullptr;
  }
};

Record& registerThread() {
  thread_local ThreadHandle handle;
  (void)handle;
  tl_rec = acquireRecord();
  return *tl_rec;
}

inline Record& self() {
  Record* r = tl_rec;
  if (r == nullptr) [[unlikely]] return registerThread();
  return *r;
}

// Advances the global epoch when every pinned thread has seen the current one.
uint64_t tryAdvance() {
  Domain& d = domain();
  uint64_t g = d.global.load(std::memory_order_seq_cst);
  storeLoadBarrier();
  for (Record* r = d.head.load(std::memory_order_acquire); r; r = r->next) {
    uint64_t s = r->state.load(std::memory_order_seq_cst);
    if ((s & 1) != 0 && (s >> 1) != g) return g;
  }
  if (d.global.compare_exchange_strong(g, g + 1, std::memory_order_seq_cst)) return g + 1;
  return g;  // another thread advanced it; g now holds the newer value
}

// Frees the entries of list that are old enough; keeps the rest in order.
void freeExpired(std::vector<Retired>& list, uint64_t global) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].epoch + kGrace <= global) {
      list[i].del(list[i].p);
    } else {
      list[kept++] = list[i];
    }
  }
  list.resize(kept);
}

void collectOrphans(uint64_t global) {
  Domain& d = domain();
  std::vector<Retired> ready;
  {
    std::unique_lock lk(d.orphans_mu, std::try_to_lock);
    if (!lk.owns_lock() || d.orphans.empty()) return;
    std::size_t kept = 0;
    for (auto& o : d.orphans) {
      if (o.epoch + kGrace <= global) {
        ready.push_back(o);
      } else {
        d.orphans[kept++] = o;
      }
    }
    d.orphans.resize(kept);
  }
  // Deleters run outside the lock: they may destroy values that retire objects themselves.
  for (auto& o : ready) o.del(o.p);
}

void collect(Record& r) {
  uint64_t g = tryAdvance();
  // Deleters may retire further objects into r.retired: free from a detached list.
  std::vector<Retired> list;
  list.swap(r.retired);
  freeExpired(list, g);
  if (r.retired.empty()) {
    r.retired.swap(list);
  } else {
    r.retired.insert(r.retired.end(), list.begin(), list.end());
  }
  collectOrphans(g);
}

}  // namespace

Guard::Guard() {
  Record& r = self();
  if (r.nest++ == 0) {
    uint64_t g = domain().global.load(std::memory_order_relaxed);
    // The pin must be visible before any shared pointer is read under it. On x86 a locked
    // exchange is that barrier and costs less than a store followed by mfence.
#if defined(__x86_64__)
    r.state.exchange((g << 1) | 1, std::memory_order_seq_cst);
#else
    r.state.store((g << 1) | 1, std::memory_order_seq_cst);
    storeLoadBarrier();
#endif
  }
}

Guard::~Guard() {
  Record& r = *tl_rec;
  if (--r.nest == 0) r.state.store(0, std::memory_order_release);
}

void Retire(void* p, Deleter del) {
  Record& r = self();
  storeLoadBarrier();
  uint64_t g = domain().global.load(std::memory_order_seq_cst);
  r.retired.push_back(Retired{p, del, g});
  if (r.retired.size() % kCollectEvery == 0) collect(r);
}

std::size_t Collect() {
  Record& r = self();
  // Three advances are enough to age everything retired before this call, when no other
  // thread stays pinned.
  for (int i = 0; i < 3; ++i) collect(r);
  std::lock_guard lk(domain().orphans_mu);
  return r.retired.size() + domain().orphans.size();
}

}  // namespace lunvo::common::xsync::ebr
