#pragma once
// Per-packet state indexed by the packet number's offset from the first packet held: packets are
// added in increasing order (gaps become absent entries) and removed from the front.

#include <cstdint>

#include "transport/quic/congestion/v2/ring_buffer.h"

namespace lunvo::transport::quic::congestion::v2 {

inline constexpr int64_t kInvalidPacketNumber = -1;

template <typename T>
class PacketNumberIndexedQueue {
 public:
  explicit PacketNumberIndexedQueue(size_t capacity) : entries_(capacity) {}

  bool Emplace(int64_t n, T entry) {
    if (n == kInvalidPacketNumber) return false;
    if (entries_.Empty()) {
      entries_.PushBack(Wrapper{true, std::move(entry)});
      firstPacket_ = n;
      numberOfPresentEntries_ = 1;
      return true;
    }
    int64_t last = LastPacket();
    if (n <= last) return false;
    for (int64_t gap = last + 1; gap < n; ++gap) entries_.PushBack(Wrapper{});
    entries_.PushBack(Wrapper{true, std::move(entry)});
    ++numberOfPresentEntries_;
    return true;
  }

  T* Get(int64_t n) {
    if (n == kInvalidPacketNumber || entries_.Empty() || n < firstPacket_ || n > LastPacket()) return nullptr;
    Wrapper* w = entries_.Offset(static_cast<size_t>(n - firstPacket_));
    return w != nullptr && w->present ? &w->entry : nullptr;
  }

  void RemoveUpTo(int64_t n) {
    while (!entries_.Empty() && firstPacket_ != kInvalidPacketNumber && firstPacket_ < n) {
      if (entries_.Front()->present) --numberOfPresentEntries_;
      entries_.PopFront();
      ++firstPacket_;
    }
    while (!entries_.Empty() && !entries_.Front()->present) {
      entries_.PopFront();
      ++firstPacket_;
    }
    if (entries_.Empty()) firstPacket_ = kInvalidPacketNumber;
  }

  int64_t FirstPacket() const { return firstPacket_; }
  int64_t LastPacket() const {
    return entries_.Empty() ? kInvalidPacketNumber : firstPacket_ + static_cast<int64_t>(entries_.Len()) - 1;
  }
  size_t NumberOfPresentEntries() const { return numberOfPresentEntries_; }
  size_t EntrySlotsUsed() const { return entries_.Len(); }

 private:
  struct Wrapper {
    bool present = false;
    T entry{};
  };
  RingBuffer<Wrapper> entries_;
  size_t numberOfPresentEntries_ = 0;
  int64_t firstPacket_ = kInvalidPacketNumber;
};

}  // namespace lunvo::transport::quic::congestion::v2
