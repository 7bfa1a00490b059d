#pragma once
// A growable circular buffer: pushing onto a full buffer doubles its capacity (0 becomes 1) and
// lays the elements out again from position 0. It never shrinks. Reading or popping an empty
// buffer, or an offset past its length, yields nullptr / false instead of a value.

#include <cstddef>
#include <vector>

namespace lunvo::transport::quic::congestion::v2 {

template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity = 0) : ring_(capacity) {}

  size_t Len() const {
    if (full_) return ring_.size();
    if (tail_ >= head_) return tail_ - head_;
    return ring_.size() - head_ + tail_;
  }
  bool Empty() const { return !full_ && head_ == tail_; }
  size_t Capacity() const { return ring_.size(); }

  void PushBack(T value) {
    if (full_ || ring_.empty()) Grow();
    ring_[tail_] = std::move(value);
    tail_ = (tail_ + 1) % ring_.size();
    full_ = tail_ == head_;
  }
  bool PopFront() {
    if (Empty()) return false;
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    full_ = false;
    return true;
  }
  T* Front() { return Empty() ? nullptr : &ring_[head_]; }
  T* Back() { return Empty() ? nullptr : &ring_[(tail_ + ring_.size() - 1) % ring_.size()]; }
  T* Offset(size_t i) { return i >= Len() ? nullptr : &ring_[(head_ + i) % ring_.size()]; }
  const T* Offset(size_t i) const { return i >= Len() ? nullptr : &ring_[(head_ + i) % ring_.size()]; }
  void Clear() {
    head_ = tail_ = 0;
    full_ = false;
    for (auto& v : ring_) v = T{};
  }

 private:
  void Grow() {
    size_t n = Len();
    std::vector<T> bigger(ring_.empty() ? 1 : 2 * ring_.size());
    for (size_t i = 0; i < n; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
    tail_ = n % ring_.size();
    full_ = n == ring_.size();
  }

  std::vector<T> ring_;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool full_ = false;
};

}  // namespace lunvo::transport::quic::congestion::v2
