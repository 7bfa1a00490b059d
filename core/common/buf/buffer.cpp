#include "common/buf/buffer.h"

namespace lunvo::buf {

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
  if (refs_ > 0) return;
  if (managed_) pool::Put(std::move(region_));
  region_ = pool::Region();
  owned_.reset();
  data_ = nullptr;
  start_ = end_ = cap_ = 0;
  managed_ = false;
}

Buffer NewPacket() { return Buffer::Managed(pool::Get(kUDPBufferSize)); }

Buffer NewSize(size_t n) {
  if (n == 0) return Buffer();
  if (n > 65535) return Buffer::Owned(n);
  return Buffer::Managed(pool::Get(int64_t(n)));
}

void ReleaseMulti(std::span<Buffer> buffers) {
  for (auto& b : buffers) b.Release();
}

}  // namespace lunvo::buf
