/*
 * Implements a byte buffer that appends at the end and reads from a moving offset, plus a shared
 * pool of idle buffers. GetBuffer hands out a pointer whose deleter resets the buffer and pools it
 * again, so a buffer is emptied before anyone else can take it. The pool is guarded by one mutex;
 * a buffer itself has no lock.
 */
#include "common/pool/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace lunvo::pool {

namespace {
// Idle buffers kept; beyond this a returned buffer is freed. Buffers that grew past
// kMaxKeptCap are freed too, so one huge header does not stay resident.
constexpr size_t kMaxIdle = 1024;
constexpr size_t kMaxKeptCap = size_t(1) << 20;

struct BufferPool {
  std::mutex mu;
  std::vector<ByteBuffer*> idle;  // guarded by mu
};
BufferPool& bufferPool() {
  static BufferPool* p = new BufferPool();  // lives for the process, like the allocator
  return *p;
}
}  // namespace

void ByteBuffer::Write(std::span<const std::byte> b) {
  last_byte_read_ = false;
  data_.insert(data_.end(), b.begin(), b.end());
}

void ByteBuffer::WriteString(std::string_view s) { Write(std::as_bytes(std::span(s.data(), s.size()))); }

void ByteBuffer::WriteByte(std::byte c) {
  last_byte_read_ = false;
  data_.push_back(c);
}

Result<size_t> ByteBuffer::Read(std::span<std::byte> b) {
  last_byte_read_ = false;
  // Once all is read, Reset drops the consumed bytes, so later writes reuse the storage from the
  // start.
  if (Len() == 0) {
    Reset();
    if (b.empty()) return 0;
    return std::unexpected(errors::EOF_());
  }
  size_t n = std::min(b.size(), Len());
  std::memcpy(b.data(), data_.data() + off_, n);
  off_ += n;
  return n;
}

Result<std::byte> ByteBuffer::ReadByte() {
  if (Len() == 0) {
    Reset();
    return std::unexpected(errors::EOF_());
  }
  last_byte_read_ = true;
  return data_[off_++];
}

Result<void> ByteBuffer::UnreadByte() {
  if (!last_byte_read_) return Fail("bytes.Buffer: UnreadByte: previous operation was not a successful read");
  last_byte_read_ = false;
  if (off_ > 0) --off_;
  return {};
}

void ByteBuffer::Reset() {
  data_.clear();
  off_ = 0;
  last_byte_read_ = false;
}

void ByteBufferReturner::operator()(ByteBuffer* b) const {
  if (!b) return;
  b->Reset();
  // Reset keeps the capacity, so this test sees the largest storage the buffer grew to; exactly 1
  // MiB is still kept.
  if (b->Cap() <= kMaxKeptCap) {
    auto& p = bufferPool();
    std::lock_guard lk(p.mu);
    if (p.idle.size() < kMaxIdle) {
      p.idle.push_back(b);
      return;
    }
  }
  // Reached when the buffer is too large or the pool is full; the lock is already released by
  // then.
  delete b;
}

ByteBufferPtr GetBuffer() {
  auto& p = bufferPool();
  {
    std::lock_guard lk(p.mu);
    if (!p.idle.empty()) {
      ByteBuffer* b = p.idle.back();
      p.idle.pop_back();
      return ByteBufferPtr(b);
    }
  }
  return ByteBufferPtr(new ByteBuffer());
}

// Runs the same deleter as dropping the handle, and leaves the caller's handle null.
void PutBuffer(ByteBufferPtr&& b) { b.reset(); }

}  // namespace lunvo::pool
