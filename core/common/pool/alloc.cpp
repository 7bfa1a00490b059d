#include "common/pool/alloc.h"

#include <bit>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace lunvo::pool {

namespace {
constexpr int kClasses = 11;
constexpr size_t kMinPooled = 64;
constexpr size_t kMaxPooled = 65536;
// Idle storage each shared class pool keeps (bytes, and at most kMaxIdle regions); beyond this
// a returned region is freed, so a burst of big buffers does not stay resident for ever.
constexpr size_t kMaxIdleBytes = size_t(8) << 20;
constexpr size_t kMaxIdle = 4096;
// Per-thread cache in front of the shared class pools (regions per class, and a byte bound so
// that 64 KiB regions do not pile up on every thread).
constexpr size_t kLocalIdle = 32;
constexpr size_t kLocalIdleBytes = size_t(512) << 10;

constexpr size_t classSize(int cls) { return kMinPooled << cls; }
constexpr size_t maxIdle(int cls, size_t bytes, size_t count) {
  size_t n = bytes / classSize(cls);
  return n < count ? n : count;
}

// What Put does with a region of a given capacity.
enum class Fate { Pool, Free, Refuse };
Fate fateOf(size_t cap) {
  if (cap == 0 || cap > kMaxPooled) return Fate::Free;
  if (!std::has_single_bit(cap)) return Fate::Refuse;
  if (cap < kMinPooled) return Fate::Free;
  return Fate::Pool;
}

struct ClassPool {
  std::mutex mu;
  std::vector<std::byte*> idle;  // guarded by mu
};

class DefaultAllocator final : public Allocator {
public:
  explicit DefaultAllocator(bool process_wide) : process_wide_(process_wide) {}
  ~DefaultAllocator() override;
  Region Get(int64_t size) override;
  Region GetForOverwrite(int64_t size) override;
  Error Put(Region&& region) override;

  std::byte* take(int cls, bool zero = true);
  void give(int cls, std::byte* p);
  void giveShared(int cls, std::byte* p);

private:
  // Only the process-wide allocator uses the per-thread caches: they outlive any other instance.
  const bool process_wide_;
  ClassPool pools_[kClasses];
};

struct LocalCache {
  DefaultAllocator* owner = nullptr;
  std::vector<std::byte*> idle[kClasses];
  ~LocalCache() {
    if (!owner) return;
    for (int c = 0; c < kClasses; ++c)
      for (auto* p : idle[c]) owner->giveShared(c, p);
    owner = nullptr;
  }
};
thread_local LocalCache t_cache;

[[noreturn]] void fatal(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}
}  // namespace

int SizeClass(uint64_t size) {
  if (size <= kMinPooled) return 0;
  int c = 63 - std::countl_zero(size);
  if ((uint64_t(1) << c) != size) ++c;
  return c - 6;
}

Region::Region(Region&& o) noexcept : data_(o.data_), len_(o.len_), cap_(o.cap_) {
  o.data_ = nullptr;
  o.len_ = o.cap_ = 0;
}

Region& Region::operator=(Region&& o) noexcept {
  if (this != &o) {
    Region old(std::move(*this));  // goes back to its pool when this scope ends
    data_ = o.data_;
    len_ = o.len_;
    cap_ = o.cap_;
    o.data_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  return *this;
}

Region::~Region() {
  if (!data_) return;
  // A region the allocator refuses (capacity not a power of two) is freed here instead.
  if (Default().Put(std::move(*this))) delete[] release();
}

Region Region::Adopt(std::unique_ptr<std::byte[]> storage, size_t capacity) {
  if (!storage) return Region();
  return Region(storage.release(), capacity, capacity);
}

void Region::resize(size_t n) {
  if (n > cap_) fatal("pool::Region::resize beyond capacity");
  len_ = n;
}

std::byte* Region::release() {
  auto* d = data_;
  data_ = nullptr;
  len_ = cap_ = 0;
  return d;
}

DefaultAllocator::~DefaultAllocator() {
  for (auto& p : pools_)
    for (auto* b : p.idle) delete[] b;
}

std::byte* DefaultAllocator::take(int cls, bool zero) {
  if (process_wide_) {
    auto& local = t_cache.idle[cls];
    if (!local.empty()) {
      auto* p = local.back();
      local.pop_back();
      return p;
    }
  }
  {
    std::lock_guard lk(pools_[cls].mu);
    auto& idle = pools_[cls].idle;
    if (!idle.empty()) {
      auto* p = idle.back();
      idle.pop_back();
      return p;
    }
  }
  return zero ? new std::byte[classSize(cls)]() : new std::byte[classSize(cls)];
}

void DefaultAllocator::give(int cls, std::byte* p) {
  if (process_wide_) {
    t_cache.owner = this;
    auto& local = t_cache.idle[cls];
    if (local.size() < maxIdle(cls, kLocalIdleBytes, kLocalIdle)) {
      local.push_back(p);
      return;
    }
  }
  giveShared(cls, p);
}

void DefaultAllocator::giveShared(int cls, std::byte* p) {
  {
    std::lock_guard lk(pools_[cls].mu);
    auto& idle = pools_[cls].idle;
#ifndef NDEBUG
    // Regions are owned handles, so the same storage cannot come back twice; check it anyway
    // while the pool is small enough to scan.
    if (idle.size() < 64) {
      for (auto* q : idle) assert(q != p && "region returned to its pool twice");
    }
#endif
    if (idle.size() < maxIdle(cls, kMaxIdleBytes, kMaxIdle)) {
      idle.push_back(p);
      return;
    }
  }
  delete[] p;
}

namespace {
Region get(DefaultAllocator& a, int64_t size, bool zero) {
  if (size < 0) fatal("alloc.Get: len out of range");
  if (size == 0) return Region();
  if (uint64_t(size) > kMaxPooled) {
    const size_t n = size_t(size);
    return Region::Adopt(std::unique_ptr<std::byte[]>(zero ? new std::byte[n]() : new std::byte[n]), n);
  }
  int cls = SizeClass(uint64_t(size));
  Region r = Region::Adopt(std::unique_ptr<std::byte[]>(a.take(cls, zero)), classSize(cls));
  r.resize(size_t(size));
  return r;
}
}  // namespace

Region DefaultAllocator::Get(int64_t size) { return get(*this, size, true); }

// A relay's 1 MiB bulk buffer is above the pooled sizes, so it is made anew for every bulk
// stretch; clearing it first cost as much as a pass over the data it then carries.
Region DefaultAllocator::GetForOverwrite(int64_t size) { return get(*this, size, false); }

Error DefaultAllocator::Put(Region&& region) {
  if (!region.data()) return {};
  size_t cap = region.capacity();
  switch (fateOf(cap)) {
    case Fate::Refuse:
      return Error::New("allocator Put() incorrect buffer size");
    case Fate::Free:
      delete[] region.release();
      return {};
    case Fate::Pool:
      give(std::countr_zero(cap) - 6, region.release());
      return {};
  }
  return {};
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocator>(false); }

Allocator& Default() {
  // Lives for the process: regions may still come back while other statics are destroyed.
  static DefaultAllocator* a = new DefaultAllocator(true);
  return *a;
}

}  // namespace lunvo::pool
