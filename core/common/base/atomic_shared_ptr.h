#pragma once
// AtomicSharedPtr<T>: a shared_ptr slot that many threads read and replace. It stands in for
// std::atomic<std::shared_ptr<T>>, whose libstdc++ 12 version releases its internal lock with a
// relaxed store after a load, so a load's read of the pointer and a later store's write of it
// are not ordered (a real data race by the memory model, and ThreadSanitizer reports it).
// A reader holds the lock only for one reference-count increment.

#include <memory>
#include <mutex>
#include <utility>

namespace lunvo {

template <typename T>
class AtomicSharedPtr {
public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> p) : p_(std::move(p)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    {
      std::lock_guard lk(mu_);
      p_.swap(p);
    }
    // the old value is released here, outside the lock
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    std::lock_guard lk(mu_);
    p_.swap(p);
    return p;
  }
  // Replaces the value with desired when it is still expected (same object); otherwise loads the
  // current value into expected and gives false.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> old;
    std::lock_guard lk(mu_);
    if (p_ == expected && !p_.owner_before(expected) && !expected.owner_before(p_)) {
      old = std::move(p_);
      p_ = std::move(desired);
      return true;
    }
    expected = p_;
    return false;
  }

private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;  // guarded by mu_
};

}  // namespace lunvo
