#include "common/pool/alloc.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace lunvo::pool {

namespace {
constexpr int kClasses = 11;
constexpr size_t kMaxPooled = 65536;
// Idle regions each class keeps; beyond this a returned region is freed.
constexpr size_t kMaxIdle = 4096;
// Per-thread cache in front of the shared class pools.
constexpr size_t kLocalIdle = 32;

struct ClassPool {
  std::mutex mu;
  std::vector<std::byte*> idle;  // guarded by mu
};

class DefaultAllocator final : public Allocator {
public:
  ~DefaultAllocator() override;
  Region Get(int64_t size) override;
  Error Put(Region&& region) override;

  std::byte* take(int cls);
  void give(int cls, std::byte* p);
  void giveShared(int cls, std::byte* p);

private:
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

DefaultAllocator* g_default = nullptr;
}  // namespace

int SizeClass(uint64_t size) {
  if (size <= 64) return 0;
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
    Region tmp(std::move(*this));
    data_ = o.data_;
    len_ = o.len_;
    cap_ = o.cap_;
    o.data_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  return *this;
}

Region::~Region() {
  if (data_) (void)Default().Put(std::move(*this));
}

Region Region::Adopt(std::unique_ptr<std::byte[]> storage, size_t capacity) {
  return Region(storage.release(), capacity, capacity);
}

void Region::resize(size_t n) {
  if (n > cap_) {
    std::fprintf(stderr, "pool::Region::resize beyond capacity\n");
    std::abort();
  }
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

std::byte* DefaultAllocator::take(int cls) {
  if (this == g_default) {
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
  size_t n = size_t(64) << cls;
  return new std::byte[n]();
}

void DefaultAllocator::give(int cls, std::byte* p) {
  if (this == g_default) {
    t_cache.owner = this;
    auto& local = t_cache.idle[cls];
    if (local.size() < kLocalIdle) {
      local.push_back(p);
      return;
    }
  }
  giveShared(cls, p);
}

void DefaultAllocator::giveShared(int cls, std::byte* p) {
  {
    std::lock_guard lk(pools_[cls].mu);
    if (pools_[cls].idle.size() < kMaxIdle) {
      pools_[cls].idle.push_back(p);
      return;
    }
  }
  delete[] p;
}

Region DefaultAllocator::Get(int64_t size) {
  if (size < 0) {
    std::fprintf(stderr, "alloc.Get: len out of range\n");
    std::abort();
  }
  if (size == 0) return Region();
  if (size_t(size) > kMaxPooled) {
    return Region::Adopt(std::unique_ptr<std::byte[]>(new std::byte[size_t(size)]()), size_t(size));
  }
  int cls = SizeClass(uint64_t(size));
  Region r = Region::Adopt(std::unique_ptr<std::byte[]>(take(cls)), size_t(64) << cls);
  r.resize(size_t(size));
  return r;
}

Error DefaultAllocator::Put(Region&& region) {
  size_t cap = region.capacity();
  std::byte* d = region.release();
  if (!d) return {};
  if (cap == 0 || cap > kMaxPooled || !std::has_single_bit(cap)) {
    delete[] d;
    if (cap != 0 && cap <= kMaxPooled && !std::has_single_bit(cap)) {
      return Error::New("allocator Put() incorrect buffer size");
    }
    return {};
  }
  if (cap < 64) {
    delete[] d;
    return {};
  }
  give(std::countr_zero(cap) - 6, d);
  return {};
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocator>(); }

Allocator& Default() {
  static DefaultAllocator* a = [] {
    auto* d = new DefaultAllocator();  // lives for the process: regions may be freed at exit
    g_default = d;
    return d;
  }();
  return *a;
}

}  // namespace lunvo::pool
