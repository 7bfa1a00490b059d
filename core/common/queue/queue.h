#pragma once
// Queue: a first-in-first-out list under a read/write lock. Each operation locks on its own;
// a caller's sequence of calls is not joined into one step. Pop and Last on an empty queue give
// T{}.

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace lunvo::common::queue {

template <typename T>
class Queue {
public:
  // Appends the elements in order; with none given it does nothing and takes no lock.
  template <typename... Ts>
  void Put(Ts&&... items) {
    if constexpr (sizeof...(items) > 0) {
      std::unique_lock lk(lock_);
      (items_.push_back(std::forward<Ts>(items)), ...);
    }
  }

  // Removes and returns the oldest element; T{} when empty.
  T Pop() {
    std::unique_lock lk(lock_);
    if (items_.empty()) return T{};
    T x = std::move(items_.front());
    items_.pop_front();
    return x;
  }

  // The newest element without removing it; T{} when empty.
  T Last() const {
    std::shared_lock lk(lock_);
    if (items_.empty()) return T{};
    return items_.back();
  }

  long Len() const {
    std::shared_lock lk(lock_);
    return static_cast<long>(items_.size());
  }

  // A new list with every element, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lk(lock_);
    return std::vector<T>(items_.begin(), items_.end());
  }

private:
  std::deque<T> items_;             // guarded by lock_
  mutable std::shared_mutex lock_;
};

}  // namespace lunvo::common::queue
