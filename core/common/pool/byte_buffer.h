#pragma once
// A growable byte buffer for assembling protocol headers, and its pool. The buffer grows on
// write, keeps a read offset, and remembers whether the last read was a byte read (for
// UnreadByte). It is independent of the size-class allocator.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::pool {

class ByteBuffer {
public:
  // The unread bytes.
  std::span<const std::byte> Bytes() const { return {data_.data() + off_, data_.size() - off_}; }
  size_t Len() const { return data_.size() - off_; }
  size_t Cap() const { return data_.capacity(); }

  void Write(std::span<const std::byte> b);
  void WriteString(std::string_view s);
  void WriteByte(std::byte c);
  // Makes room for n more bytes without another allocation.
  void Grow(size_t n) { data_.reserve(data_.size() + n); }

  // Copies unread bytes into b; EOF when none remain and b is not empty.
  Result<size_t> Read(std::span<std::byte> b);
  Result<std::byte> ReadByte();
  // Steps back over the byte the last ReadByte gave; fails after any other operation.
  Result<void> UnreadByte();

  // Empties the buffer and keeps its storage.
  void Reset();

private:
  std::vector<std::byte> data_;
  size_t off_ = 0;
  bool last_byte_read_ = false;
};

struct ByteBufferReturner {
  void operator()(ByteBuffer* b) const;
};
// A pooled buffer: destroying the handle puts the buffer back, so every way out of the function
// that took it returns it.
using ByteBufferPtr = std::unique_ptr<ByteBuffer, ByteBufferReturner>;

// A buffer from the pool (a new empty one when the pool is empty); always empty.
ByteBufferPtr GetBuffer();
// Empties the buffer (it keeps the storage it has grown to) and pools it.
void PutBuffer(ByteBufferPtr&& b);

}  // namespace lunvo::pool
