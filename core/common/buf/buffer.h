#pragma once
// The packet buffer: a byte region with a read offset (start), a write offset (end) and room in
// front for headers. A managed buffer's storage is a region of the allocator and goes back to it
// on release. Content is data()[start, end).

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "common/pool/alloc.h"

namespace lunvo::buf {

class Buffer {
public:
  Buffer() = default;
  // A moved-from buffer is empty and owns nothing.
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // A managed buffer backed by a region of the allocator (capacity = the region's length).
  static Buffer Managed(pool::Region&& region);
  // Plain heap storage of n bytes (not managed).
  static Buffer Owned(size_t n);
  // Views bytes owned by someone else; content is all of them (start 0, end = size).
  static Buffer As(std::span<std::byte> bytes);
  static Buffer As(std::span<const std::byte> bytes);
  // An empty buffer that writes into bytes owned by someone else.
  static Buffer With(std::span<std::byte> bytes);

  bool IsManaged() const { return managed_; }
  bool IsNull() const { return data_ == nullptr; }
  std::byte* Data() const { return data_; }
  size_t Start() const { return start_; }
  size_t End() const { return end_; }
  size_t Cap() const { return cap_; }
  size_t Len() const { return end_ - start_; }
  bool IsEmpty() const { return end_ == start_; }
  size_t FreeLen() const { return cap_ - end_; }

  std::span<std::byte> Bytes() const { return {data_ + start_, end_ - start_}; }
  std::span<std::byte> FreeBytes() const { return {data_ + end_, cap_ - end_}; }
  // Room in front of the content (for headers added later).
  size_t FrontHeadroom() const { return start_; }

  void Reserve(size_t front) { start_ = end_ = front; }  // only on an empty buffer
  // Keeps n bytes at the end free (capacity shrinks by n) for a trailer added later.
  void ReserveRear(size_t n) {
    n = std::min(n, cap_ - end_);
    cap_ -= n;
    rear_ += n;
  }
  // Gives up to n reserved rear bytes back to the capacity.
  void OverCap(size_t n) {
    n = std::min(n, rear_);
    cap_ += n;
    rear_ -= n;
  }
  void Truncate(size_t n) { end_ = start_ + n; }
  void Advance(size_t n) { start_ += n; }  // consume n bytes from the front
  void Extend(size_t n) { end_ += n; }     // n bytes were written into FreeBytes()
  // Makes n bytes of room in front of the content and returns them (n <= Start()).
  std::span<std::byte> ExtendHeader(size_t n) {
    start_ -= n;
    return {data_ + start_, n};
  }
  size_t Write(std::span<const std::byte> b) {
    size_t n = std::min(b.size(), FreeLen());
    if (n) std::memcpy(data_ + end_, b.data(), n);
    end_ += n;
    return n;
  }
  void Reset() { start_ = end_ = 0; }

  void IncRef() { ++refs_; }
  void DecRef() { --refs_; }
  int Refs() const { return refs_; }
  // Gives managed storage back to the allocator once no reference remains; clears every member
  // so a second release does nothing.
  void Release();
  ~Buffer() { Release(); }

private:
  std::byte* data_ = nullptr;
  size_t start_ = 0, end_ = 0, cap_ = 0;
  size_t rear_ = 0;  // reserved bytes behind cap_
  int refs_ = 0;
  bool managed_ = false;
  pool::Region region_;                 // managed storage
  std::unique_ptr<std::byte[]> owned_;  // plain storage
};

// A buffer whose content is exactly bytes (shared, not copied; not managed).
inline Buffer As(std::span<std::byte> bytes) { return Buffer::As(bytes); }
inline Buffer As(std::span<const std::byte> bytes) { return Buffer::As(bytes); }
// An empty buffer that writes into bytes (not managed).
inline Buffer With(std::span<std::byte> bytes) { return Buffer::With(bytes); }

// The 16384-byte managed packet buffer of the UDP paths.
Buffer NewPacket();
// n = 0: no storage; n > 65535: plain storage; else a managed region of n bytes.
Buffer NewSize(size_t n);
void ReleaseMulti(std::span<Buffer> buffers);
// Aborts the process with the first present error's text; does nothing when all are absent.
void Must(std::initializer_list<Error> errs);

constexpr size_t kUDPBufferSize = 16384;

}  // namespace lunvo::buf
