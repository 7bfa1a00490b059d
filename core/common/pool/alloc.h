#pragma once
// The process-wide size-class allocator: scratch byte regions of 64·2^k bytes (k = 0..10) are
// pooled so per-packet and per-chunk paths do not allocate. A Region is an owned handle: it goes
// back to its pool when destroyed, so a region can never be returned twice.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/base/error.h"

namespace lunvo::pool {

class Region {
public:
  Region() = default;
  Region(Region&& o) noexcept;
  Region& operator=(Region&& o) noexcept;
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region();

  // Takes over storage made elsewhere (its capacity decides which pool it may join).
  static Region Adopt(std::unique_ptr<std::byte[]> storage, size_t capacity);

  std::byte* data() const { return data_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  void resize(size_t n);  // n <= capacity()
  std::span<std::byte> span() const { return {data_, len_}; }
  std::span<std::byte> full() const { return {data_, cap_}; }
  bool empty() const { return len_ == 0; }
  // Gives up ownership without pooling (the caller frees with delete[]).
  std::byte* release();

private:
  friend class Allocator;
  Region(std::byte* d, size_t len, size_t cap) : data_(d), len_(len), cap_(cap) {}
  std::byte* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

class Allocator {
public:
  virtual ~Allocator() = default;
  // A region of at least size bytes; size < 0 is a programming error
  // ("alloc.Get: len out of range"), size 0 gives an empty region, above 65536 plain storage.
  virtual Region Get(int64_t size) = 0;
  // Get for a caller that writes every byte it later reads (a read buffer whose filled part is
  // all that is used): the same sizes and pools, but storage made for it is not cleared first.
  // Get keeps giving zeroed new storage.
  virtual Region GetForOverwrite(int64_t size) = 0;
  // Gives a region back; only its capacity counts. A capacity that is not a power of two is
  // refused with "allocator Put() incorrect buffer size" and the region stays with the caller
  // (its destructor frees it). Capacities 1..32, 0 and above 65536 are freed, not pooled.
  virtual Error Put(Region&& region) = 0;
};

std::unique_ptr<Allocator> NewAllocator();
// The process-wide allocator. A Region that is destroyed without Put goes back here.
Allocator& Default();
inline Region Get(int64_t size) { return Default().Get(size); }
inline Region GetForOverwrite(int64_t size) { return Default().GetForOverwrite(size); }
inline void Put(Region&& r) { (void)Default().Put(std::move(r)); }

// Class index for a size of 1..65536 (size <= 64 gives 0).
int SizeClass(uint64_t size);

}  // namespace lunvo::pool
