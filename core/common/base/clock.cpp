#include "common/base/clock.h"

#include <mutex>
#include <vector>

namespace lunvo {

namespace {
// Readers take the raw pointer lock-free; replaced clocks are kept alive for the process life,
// since a reader may still hold the old pointer (clocks are only swapped by tests).
std::atomic<const Clock*> g_clock{nullptr};
std::mutex g_mu;
std::shared_ptr<const Clock> g_owner;  // guarded by g_mu

const Clock& systemClock() {
  static const SystemClock c;
  return c;
}
}  // namespace

const Clock& ProcessClock() {
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : systemClock();
}

std::shared_ptr<const Clock> SetProcessClock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lk(g_mu);
  static std::vector<std::shared_ptr<const Clock>> retired;  // guarded by g_mu
  auto prev = g_owner;
  if (prev) retired.push_back(prev);
  g_owner = std::move(clock);
  g_clock.store(g_owner.get(), std::memory_order_release);
  return prev;
}

}  // namespace lunvo
