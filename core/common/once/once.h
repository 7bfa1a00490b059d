#pragma once
// Once: a run-once guard that can be re-armed. Run does nothing once the guarded action has
// run; Reset makes the next Run run it again (the geodata readers re-arm their loaders after a
// database file was replaced).

#include <atomic>
#include <cstdint>
#include <mutex>

namespace lunvo::common::once {

class Once {
public:
  // Runs fn unless an earlier Run already completed it. Concurrent callers wait for the
  // running action. When fn throws, the guard stays unset and the exception goes to the caller.
  template <typename F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire) != 0) return;
    std::lock_guard lk(m_);
    if (done_.load(std::memory_order_relaxed) != 0) return;
    fn();
    done_.store(1, std::memory_order_release);
  }

private:
  friend void Reset(Once& once);
  std::atomic<uint32_t> done_{0};
  std::mutex m_;
};

// Re-arms the guard. Takes the guard's lock, so it never interleaves with a running action.
inline void Reset(Once& once) {
  std::lock_guard lk(once.m_);
  once.done_.store(0, std::memory_order_release);
}

}  // namespace lunvo::common::once
