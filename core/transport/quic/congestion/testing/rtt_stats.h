#pragma once
// An RTT statistics object whose values a test sets directly, as the QUIC stack would fill it.

#include <chrono>

#include "transport/quic/congestion.h"

namespace lunvo::transport::quic::congestion::testing {

struct SettableRTTStats final : RTTStatsProvider {
  std::chrono::nanoseconds min{0}, latest{0}, smoothed{0}, deviation{0}, maxAckDelay{0};

  std::chrono::nanoseconds MinRTT() const override { return min; }
  std::chrono::nanoseconds LatestRTT() const override { return latest; }
  std::chrono::nanoseconds SmoothedRTT() const override { return smoothed; }
  std::chrono::nanoseconds MeanDeviation() const override { return deviation; }
  std::chrono::nanoseconds MaxAckDelay() const override { return maxAckDelay; }

  // The stack's update for one RTT sample (RFC 9002 smoothing, no ack delay).
  void AddSample(std::chrono::nanoseconds rtt) {
    latest = rtt;
    if (min.count() == 0 || rtt < min) min = rtt;
    if (smoothed.count() == 0) {
      smoothed = rtt;
      deviation = rtt / 2;
      return;
    }
    auto diff = smoothed > rtt ? smoothed - rtt : rtt - smoothed;
    deviation = (deviation * 3 + diff) / 4;
    smoothed = (smoothed * 7 + rtt) / 8;
  }
};

}  // namespace lunvo::transport::quic::congestion::testing
