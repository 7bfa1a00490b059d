/*
 * Groups RTT samples into rounds and compares each round's minimum with the connection's. A round
 * opens at the first query after the previous one ended, and ends when a packet beyond its
 * recorded last one is acknowledged. Once a rise is found, the result stays set.
 */
#include "transport/quic/congestion/v1/hybrid_slow_start.h"

#include <algorithm>

namespace lunvo::transport::quic::congestion::v1 {
namespace {

constexpr uint32_t kMinSamples = 8;
constexpr ByteCount kLowWindow = 16;
constexpr int64_t kMinDelayThresholdUs = 4000;
constexpr int64_t kMaxDelayThresholdUs = 16000;

}  // namespace

bool HybridSlowStart::ShouldExitSlowStart(std::chrono::nanoseconds latestRtt, std::chrono::nanoseconds minRtt,
                                          ByteCount congestionWindowPackets) {
  if (!started_) {
    endPacketNumber_ = lastSentPacketNumber_;
    currentMinRTT_ = std::chrono::nanoseconds{0};
    rttSampleCount_ = 0;
    started_ = true;
  }
  // The low-window floor holds also once the delay rise was found: a small window keeps growing.
  if (hystartFound_) return congestionWindowPackets >= kLowWindow;
  ++rttSampleCount_;
  // Zero means no sample yet; samples after the eighth no longer count.
  if (rttSampleCount_ <= kMinSamples && (currentMinRTT_.count() == 0 || currentMinRTT_ > latestRtt)) {
    currentMinRTT_ = latestRtt;
  }
  if (rttSampleCount_ == kMinSamples) {
    // An eighth of the minimum RTT, kept within bounds: 100 ms gives 12.5 ms, 10 ms gives 4 ms,
    // 400 ms gives 16 ms.
    int64_t thresholdUs = std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(minRtt).count() / 8, kMinDelayThresholdUs,
        kMaxDelayThresholdUs);
    if (currentMinRTT_ > minRtt + std::chrono::microseconds{thresholdUs}) hystartFound_ = true;
  }
  return congestionWindowPackets >= kLowWindow && hystartFound_;
}

}  // namespace lunvo::transport::quic::congestion::v1
