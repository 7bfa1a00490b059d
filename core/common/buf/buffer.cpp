/*
 * Creates, moves and releases packet buffers over three kinds of storage: allocator regions, plain
 * heap arrays and bytes the caller owns. The factories set only the fields that differ from an
 * empty buffer, and Release, which the destructor also runs, uses managed_ to tell whether a
 * region must go back to the pool. Moves empty the source, so storage has one owner.
 */
#include "common/buf/buffer.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace lunvo::buf {

Buffer::Buffer(Buffer&& o) noexcept
    : data_(o.data_),
      start_(o.start_),
      end_(o.end_),
      cap_(o.cap_),
      rear_(o.rear_),
      refs_(o.refs_),
      managed_(o.managed_),
      region_(std::move(o.region_)),
      owned_(std::move(o.owned_)) {
  o.data_ = nullptr;
  o.start_ = o.end_ = o.cap_ = o.rear_ = 0;
  o.refs_ = 0;
  o.managed_ = false;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // Release returns early while references remain; zeroing the count makes it give up the old
    // storage before the new is taken over.
    refs_ = 0;
    Release();
    data_ = std::exchange(o.data_, nullptr);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    cap_ = std::exchange(o.cap_, 0);
    rear_ = std::exchange(o.rear_, 0);
    refs_ = std::exchange(o.refs_, 0);
    managed_ = std::exchange(o.managed_, false);
    region_ = std::move(o.region_);
    owned_ = std::move(o.owned_);
  }
  return *this;
}

Buffer Buffer::Managed(pool::Region&& region) {
  Buffer b;
  b.data_ = region.data();
  b.cap_ = region.size();
  b.managed_ = true;
  b.region_ = std::move(region);
  return b;
}

Buffer Buffer::Owned(size_t n) {
  Buffer b;
  b.owned_.reset(new std::byte[n]);
  b.data_ = b.owned_.get();
  b.cap_ = n;
  return b;
}

Buffer Buffer::As(std::span<std::byte> bytes) {
  Buffer b;
  b.data_ = bytes.data();
  // End equals capacity: the whole span is content and FreeLen() is 0, unlike With, which starts
  // empty.
  b.cap_ = b.end_ = bytes.size();
  return b;
}

Buffer Buffer::As(std::span<const std::byte> bytes) {
  // The view is read-only by contract: callers never write into an As() buffer.
  return As(std::span<std::byte>(const_cast<std::byte*>(bytes.data()), bytes.size()));
}

Buffer Buffer::With(std::span<std::byte> bytes) {
  Buffer b;
  b.data_ = bytes.data();
  b.cap_ = bytes.size();
  return b;
}

void Buffer::Release() {
  // A referenced buffer stays untouched, so the last holder must call DecRef before Release.
  if (refs_ > 0) return;
  if (managed_) pool::Put(std::move(region_));
  region_ = pool::Region();
  owned_.reset();
  data_ = nullptr;
  start_ = end_ = cap_ = rear_ = 0;
  managed_ = false;
}

Buffer NewPacket() { return Buffer::Managed(pool::Get(kUDPBufferSize)); }

Buffer NewSize(size_t n) {
  if (n == 0) return Buffer();
  // 65535 bytes still come from the pool, 65536 from the heap.
  if (n > 65535) return Buffer::Owned(n);
  return Buffer::Managed(pool::Get(int64_t(n)));
}

void ReleaseMulti(std::span<Buffer> buffers) {
  for (auto& b : buffers) b.Release();
}

}  // namespace lunvo::buf

namespace lunvo::buf {

void Must(std::initializer_list<Error> errs) {
  for (const auto& e : errs) {
    if (e) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      std::abort();
    }
  }
}

}  // namespace lunvo::buf
