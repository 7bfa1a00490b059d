/*
 * Adds one process-wide offset, held as an atomic count of nanoseconds, to the process clock's
 * wall time at each read.
 */
#include "ntp/clock.h"

#include <atomic>
#include <cstdint>

namespace lunvo::ntp {

namespace {
std::atomic<int64_t> g_offset_ns{0};
}  // namespace

WallTime Now() {
  // Relaxed order is enough: the offset is a single value and no other data is published through
  // it.
  const int64_t offset = g_offset_ns.load(std::memory_order_relaxed);
  const WallTime now = ProcessClock().Wall();
  if (offset == 0) return now;
  return now + std::chrono::duration_cast<WallTime::duration>(Duration(offset));
}

void SetOffset(Duration offset) { g_offset_ns.store(offset.count(), std::memory_order_relaxed); }

Duration Offset() { return Duration(g_offset_ns.load(std::memory_order_relaxed)); }

}  // namespace lunvo::ntp
