#pragma once
// The CUBIC window function with its Reno-friendly estimate. Its own arithmetic works in a fixed
// 1280-byte segment; the sender applies its limits in its current datagram size.

#include <cstdint>

#include "transport/quic/congestion/v1/units.h"

namespace lunvo::transport::quic::congestion::v1 {

inline constexpr ByteCount kCubicSegment = 1280;
inline constexpr int64_t kCubeFactor = (int64_t{1} << 40) / 410 / kCubicSegment;  // 2,095,105

class Cubic {
 public:
  explicit Cubic(int numConnections = 1) : numConnections_(numConnections) {}

  float Beta() const;
  float BetaLastMax() const;
  float Alpha() const;

  // The window after a loss cut of window w; clears the epoch.
  ByteCount CongestionWindowAfterPacketLoss(ByteCount w);
  // The window after ackedBytes were acknowledged at eventTime with window w and minimum RTT.
  ByteCount CongestionWindowAfterAck(ByteCount ackedBytes, ByteCount w, std::chrono::nanoseconds minRtt,
                                     MonoTime eventTime);
  // An application-limited phase: the next acknowledgement starts a new epoch.
  void OnApplicationLimited() { epoch_ = MonoTime{0}; }

  ByteCount LastMaxCongestionWindow() const { return lastMaxCongestionWindow_; }
  MonoTime Epoch() const { return epoch_; }

 private:
  int numConnections_;
  MonoTime epoch_{0};
  ByteCount lastMaxCongestionWindow_ = 0;
  ByteCount ackedBytesCount_ = 0;
  ByteCount estimatedTCPcongestionWindow_ = 0;
  ByteCount originPointCongestionWindow_ = 0;
  uint32_t timeToOriginPoint_ = 0;  // 1/1024 s
  ByteCount lastTargetCongestionWindow_ = 0;
};

}  // namespace lunvo::transport::quic::congestion::v1
