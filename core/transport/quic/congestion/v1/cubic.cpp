/*
 * Turns time since the last loss into a congestion window. A loss cut remembers the window it hit
 * and clears the epoch; the next acknowledgement anchors a new curve there, and later ones read a
 * target off it by elapsed time. A Reno-like estimate grows alongside, and the larger value is
 * returned. The sender owns the real window and passes it in on each call.
 */
#include "transport/quic/congestion/v1/cubic.h"

#include <algorithm>
#include <cmath>

namespace lunvo::transport::quic::congestion::v1 {
namespace {

constexpr float kBeta = 0.7F;
constexpr float kBetaLastMax = 0.85F;
constexpr unsigned __int128 kCubeWindowTimesSegment = 410 * kCubicSegment;  // 524,800

}  // namespace

float Cubic::Beta() const {
  auto n = static_cast<float>(numConnections_);
  return (n - 1 + kBeta) / n;
}

float Cubic::BetaLastMax() const {
  auto n = static_cast<float>(numConnections_);
  return (n - 1 + kBetaLastMax) / n;
}

float Cubic::Alpha() const {
  float b = Beta();
  auto n = static_cast<float>(numConnections_);
  return 3 * n * n * (1 - b) / (1 + b);
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount w) {
  // A loss more than one segment below the remembered maximum stores a lowered one: 50 segments
  // after 100 store 42.5, so the next curve levels off sooner.
  if (w + kCubicSegment < lastMaxCongestionWindow_) {
    lastMaxCongestionWindow_ = static_cast<ByteCount>(BetaLastMax() * static_cast<float>(w));
  } else {
    lastMaxCongestionWindow_ = w;
  }
  epoch_ = MonoTime{0};
  return static_cast<ByteCount>(static_cast<float>(w) * Beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount ackedBytes, ByteCount w, std::chrono::nanoseconds minRtt,
                                          MonoTime eventTime) {
  ackedBytesCount_ += ackedBytes;
  if (epoch_.count() == 0) {
    epoch_ = eventTime;
    ackedBytesCount_ = ackedBytes;
    estimatedTCPcongestionWindow_ = w;
    if (lastMaxCongestionWindow_ <= w) {
      timeToOriginPoint_ = 0;
      originPointCongestionWindow_ = w;
    } else {
      // Regaining 384,000 bytes (1,280,000 cut to 896,000) takes about 9,300 units of 1/1024 s,
      // some 9.1 s.
      timeToOriginPoint_ = static_cast<uint32_t>(
          std::cbrt(static_cast<double>(kCubeFactor) * static_cast<double>(lastMaxCongestionWindow_ - w)));
      originPointCongestionWindow_ = lastMaxCongestionWindow_;
    }
  }
  int64_t elapsedMicros = std::chrono::duration_cast<std::chrono::microseconds>(eventTime + minRtt - epoch_).count();
  int64_t elapsed = elapsedMicros * 1024 / 1'000'000;
  int64_t offset = static_cast<int64_t>(timeToOriginPoint_) - elapsed;
  if (offset < 0) offset = -offset;
  // The cube times 524,800 would overflow 64 bits about 32 s away from the origin point. At 1 s
  // (1024 units) the delta is 512 bytes.
  auto off = static_cast<unsigned __int128>(offset);
  auto delta = static_cast<ByteCount>((off * off * off * kCubeWindowTimesSegment) >> 40);
  ByteCount target = elapsed > static_cast<int64_t>(timeToOriginPoint_) ? originPointCongestionWindow_ + delta
                                                                         : originPointCongestionWindow_ - delta;
  estimatedTCPcongestionWindow_ += static_cast<ByteCount>(static_cast<float>(ackedBytesCount_) * Alpha() *
                                                          static_cast<float>(kCubicSegment) /
                                                          static_cast<float>(estimatedTCPcongestionWindow_));
  ackedBytesCount_ = 0;
  // Limits the curve only; the Reno-like estimate below may still exceed w plus half the
  // acknowledged bytes.
  target = std::min(target, w + ackedBytes / 2);
  lastTargetCongestionWindow_ = target;
  return std::max(target, estimatedTCPcongestionWindow_);
}

}  // namespace lunvo::transport::quic::congestion::v1
