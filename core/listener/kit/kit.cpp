/*
 * Keeps the process-wide handshake and idle limits and computes the growing pause after socket
 * errors. Each limit is an atomic nanosecond count, so one thread may set it while others read it.
 */
#include "listener/kit/kit.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace lunvo::listener::kit {

namespace {
// Relaxed order is enough for both values because each stands alone and publishes no other data.
std::atomic<int64_t> handshakeTimeoutNs{std::chrono::nanoseconds(kDefaultHandshakeTimeout).count()};
std::atomic<int64_t> idleTimeoutNs{std::chrono::nanoseconds(kDefaultIdleTimeout).count()};
}  // namespace

std::chrono::milliseconds ErrorBackoff::Next() {
  using namespace std::chrono_literals;
  // Zero means fresh or reset and gives 5 ms; then come 10, 20 and so on to 640, after which 1280
  // is cut to 1000.
  delay_ = delay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1000ms);
  return delay_;
}

std::chrono::steady_clock::duration HandshakeTimeout() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(handshakeTimeoutNs.load(std::memory_order_relaxed)));
}

void SetHandshakeTimeout(std::chrono::steady_clock::duration d) {
  handshakeTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point HandshakeDeadline() { return std::chrono::steady_clock::now() + HandshakeTimeout(); }

std::chrono::steady_clock::duration IdleTimeout() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(idleTimeoutNs.load(std::memory_order_relaxed)));
}

void SetIdleTimeout(std::chrono::steady_clock::duration d) {
  idleTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), std::memory_order_relaxed);
}

}  // namespace lunvo::listener::kit
