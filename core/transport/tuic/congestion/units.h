#pragma once
// Units shared by the first-generation controllers: bandwidths in bits per second, times as the
// QUIC stack's monotonic nanoseconds.

#include <cstdint>
#include <limits>

#include "transport/tuic/common/congestion.h"

namespace lunvo::transport::tuic::congestion {

using common::ByteCount;
using common::MonoTime;
using common::PacketNumber;
using Bandwidth = uint64_t;

inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();
inline constexpr int64_t kInfiniteRTT = std::numeric_limits<int64_t>::max();
inline constexpr ByteCount kInitialMaxDatagramSize = 1252;

// The rate of b bytes delivered over d nanoseconds, in bits per second.
inline Bandwidth BandwidthFromDelta(ByteCount b, int64_t d) {
  return static_cast<Bandwidth>(b) * 1'000'000'000 / static_cast<Bandwidth>(d) * 8;
}

}  // namespace lunvo::transport::tuic::congestion
