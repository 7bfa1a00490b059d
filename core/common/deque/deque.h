#pragma once
// Deque: an unsynchronised double-ended queue on a power-of-two ring that grows by doubling
// and shrinks by halves (never below 8 slots). The owner serialises all use. Emptied slots are
// reset to T{}, so the ring keeps no reference to removed elements.
//
// Popping an empty deque or swapping outside [0, Len()) is a programming error: it prints the
// reason and aborts.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace lunvo::common::deque {

template <typename T>
class Deque {
public:
  void PushBack(T x) {
    growIfFull();
    buf_[tail_] = std::move(x);
    tail_ = next(tail_);
    ++count_;
  }

  // Removes and returns the newest element.
  T PopBack() {
    if (count_ <= 0) fatal("deque: PopBack() called on empty queue");
    tail_ = prev(tail_);
    T x = std::exchange(buf_[tail_], T{});
    --count_;
    shrinkIfSparse();
    return x;
  }

  // Removes and returns the oldest element.
  T PopFront() {
    if (count_ <= 0) fatal("deque: PopFront() called on empty queue");
    T x = std::exchange(buf_[head_], T{});
    head_ = next(head_);
    --count_;
    shrinkIfSparse();
    return x;
  }

  // Exchanges the i-th and j-th elements counted from the front.
  void Swap(long i, long j) {
    checkIndex(i);
    checkIndex(j);
    if (i == j) return;
    std::swap(buf_[mask(head_ + i)], buf_[mask(head_ + j)]);
  }

  // Removes every element, keeping the buffer.
  void Clear() {
    if (count_ == 0) return;
    for (long k = 0; k < count_; ++k) buf_[mask(head_ + k)] = T{};
    head_ = tail_ = count_ = 0;
  }

  long Len() const { return count_; }
  long Cap() const { return static_cast<long>(buf_.size()); }

private:
  [[noreturn]] static void fatal(const std::string& msg) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  void checkIndex(long i) const {
    if (i < 0 || i >= count_) {
      fatal("deque: index out of range " + std::to_string(i) + " with length " + std::to_string(count_));
    }
  }
  long mask(long i) const { return i & (Cap() - 1); }
  long next(long i) const { return mask(i + 1); }
  long prev(long i) const { return mask(i - 1); }

  void growIfFull() {
    if (count_ != Cap()) return;
    if (Cap() == 0) {
      if (minCap_ == 0) minCap_ = 8;
      buf_.assign(minCap_, T{});
      return;
    }
    resize(Cap() * 2);
  }

  void shrinkIfSparse() {
    if (Cap() > minCap_ && count_ == Cap() / 4) resize(Cap() / 2);
  }

  // Copies the elements in order into a new ring of n slots.
  void resize(long n) {
    std::vector<T> nb(n);
    for (long k = 0; k < count_; ++k) nb[k] = std::move(buf_[mask(head_ + k)]);
    buf_ = std::move(nb);
    head_ = 0;
    tail_ = mask(count_);
  }

  std::vector<T> buf_;
  long head_ = 0;
  long tail_ = 0;
  long count_ = 0;
  long minCap_ = 0;
};

}  // namespace lunvo::common::deque
