#pragma once
// Units shared by the first-generation controllers: bandwidths in bits per second, times as the
// QUIC stack's monotonic nanoseconds.

#include <cstdint>
#include <limits>
#include <optional>

#include "transport/quic/congestion.h"
#include "transport/quic/congestion/pacer.h"

namespace lunvo::transport::quic::congestion::v1 {

using quic::ByteCount;
using quic::MonoTime;
using quic::PacketNumber;
using Bandwidth = uint64_t;

inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();
inline constexpr int64_t kInfiniteRTT = std::numeric_limits<int64_t>::max();
inline constexpr ByteCount kInitialMaxDatagramSize = 1252;

// The pacing of the first-generation controllers: bursts of 2 ms of sending, 1252-byte datagrams
// until the path says otherwise, and an overdraft at a zero estimate waits 10^18 ns.
inline constexpr PacerParams kPacerParams{std::chrono::nanoseconds{2'000'000}, kInitialMaxDatagramSize,
                                          std::chrono::nanoseconds{1'000'000'000'000'000'000}};

// Their pacing rate: 1.25 times the estimate, in bytes per second (the estimate divided by 8
// first, truncated); unknown while the estimate is unlimited.
inline std::optional<uint64_t> PacingRate(Bandwidth estimate) {
  if (estimate == kInfiniteBandwidth) return std::nullopt;
  return estimate / 8 * 5 / 4;
}

// The rate of b bytes delivered over d nanoseconds, in bits per second.
inline Bandwidth BandwidthFromDelta(ByteCount b, int64_t d) {
  return static_cast<Bandwidth>(b) * 1'000'000'000 / static_cast<Bandwidth>(d) * 8;
}

}  // namespace lunvo::transport::quic::congestion::v1
