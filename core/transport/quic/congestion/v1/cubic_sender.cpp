/*
 * Keeps one congestion window and drives it from per-packet callbacks. Sends feed the pacer and
 * record the newest packet number; acknowledgements outside recovery grow the window if it was
 * actually being used; a loss cuts it and marks the newest sent packet, so that further losses up
 * to that mark are ignored. The pacer calls back for its rate, which follows from the window and
 * the smoothed RTT.
 */
#include "transport/quic/congestion/v1/cubic_sender.h"

#include <algorithm>

#include "log/log.h"

namespace lunvo::transport::quic::congestion::v1 {
namespace {

constexpr ByteCount kMinWindowPackets = 2;
constexpr ByteCount kMaxBurstRoomPackets = 3;

}  // namespace

CubicSender::CubicSender(bool reno, ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow,
                         ByteCount initialMaxCongestionWindow)
    : pacer_(kPacerParams, [this] { return PacingRate(BandwidthEstimate()); }),
      reno_(reno),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      initialMaxCongestionWindow_(initialMaxCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize) {}

Bandwidth CubicSender::BandwidthEstimate() const {
  // Also keeps a zero RTT out of the division. With 40,960 bytes and 100 ms the estimate is
  // 3,276,800 bit/s.
  if (rttStats_ == nullptr || rttStats_->SmoothedRTT().count() == 0) return kInfiniteBandwidth;
  return BandwidthFromDelta(congestionWindow_, rttStats_->SmoothedRTT().count());
}

MonoTime CubicSender::TimeUntilSend(ByteCount) { return pacer_.TimeUntilSend(); }

bool CubicSender::HasPacingBudget(MonoTime now) { return pacer_.Budget(now) >= maxDatagramSize_; }

bool CubicSender::CanSend(ByteCount bytesInFlight) { return bytesInFlight < congestionWindow_; }

bool CubicSender::InRecovery() const {
  // If packets 0 to 31 were sent before the cut, an ack of 10 is in recovery and an ack of 32 ends
  // it.
  return largestAckedPacketNumber_ != -1 && largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

void CubicSender::OnPacketSent(MonoTime sentTime, ByteCount, PacketNumber packetNumber, ByteCount bytes,
                               bool isAckEliciting) {
  pacer_.SentPacket(sentTime, bytes);
  if (!isAckEliciting) return;
  largestSentPacketNumber_ = packetNumber;
  hybridSlowStart_.OnPacketSent(packetNumber);
}

bool CubicSender::IsCwndLimited(ByteCount bytesInFlight) const {
  if (bytesInFlight >= congestionWindow_) return true;
  ByteCount room = congestionWindow_ - bytesInFlight;
  bool slowStartLimited = InSlowStart() && bytesInFlight > congestionWindow_ / 2;
  // In slow start just over half a window in use is enough; afterwards at most 3 datagrams may be
  // free. A 6-datagram window with 3 in flight passes by the second test.
  return slowStartLimited || room <= kMaxBurstRoomPackets * maxDatagramSize_;
}

void CubicSender::OnPacketAcked(PacketNumber packetNumber, ByteCount ackedBytes, ByteCount priorInFlight,
                                MonoTime eventTime) {
  // Updated before the recovery check, so the ack that passes the cutback mark can already grow
  // the window.
  largestAckedPacketNumber_ = std::max(largestAckedPacketNumber_, packetNumber);
  if (InRecovery()) return;
  MaybeIncreaseCwnd(ackedBytes, priorInFlight, eventTime);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(packetNumber);
}

void CubicSender::MaybeIncreaseCwnd(ByteCount ackedBytes, ByteCount priorInFlight, MonoTime eventTime) {
  if (!IsCwndLimited(priorInFlight)) {
    // Restarts the curve, so time spent with a part-used window does not count as growth time.
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestionWindow_ >= MaxCongestionWindow()) return;
  if (InSlowStart()) {
    congestionWindow_ += maxDatagramSize_;
    return;
  }
  if (reno_) {
    ++numAckedPackets_;
    // Integer division: 28,672 / 1280 gives 22, so the 22nd ack adds a datagram.
    if (numAckedPackets_ >= congestionWindow_ / maxDatagramSize_) {
      congestionWindow_ += maxDatagramSize_;
      numAckedPackets_ = 0;
    }
    return;
  }
  std::chrono::nanoseconds minRtt = rttStats_ != nullptr ? rttStats_->MinRTT() : std::chrono::nanoseconds{0};
  congestionWindow_ =
      std::min(MaxCongestionWindow(), cubic_.CongestionWindowAfterAck(ackedBytes, congestionWindow_, minRtt, eventTime));
}

void CubicSender::OnCongestionEvent(PacketNumber packetNumber, ByteCount, ByteCount) {
  // The mark is the newest packet sent, not the lost one: losing 3 out of 0 to 31 makes a later
  // loss of 7 free.
  if (packetNumber <= largestSentAtLastCutback_) return;
  if (reno_) {
    congestionWindow_ = static_cast<ByteCount>(static_cast<double>(congestionWindow_) * kRenoBeta);
  } else {
    congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
  }
  congestionWindow_ = std::max(congestionWindow_, kMinWindowPackets * maxDatagramSize_);
  // Taken after the floor is applied; equal values mean slow start is over.
  slowStartThreshold_ = congestionWindow_;
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || rttStats_ == nullptr) return;
  if (hybridSlowStart_.ShouldExitSlowStart(rttStats_->LatestRTT(), rttStats_->MinRTT(),
                                           congestionWindow_ / maxDatagramSize_)) {
    slowStartThreshold_ = congestionWindow_;
  }
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) {
    log::Errorln("congestion BUG: decreased max datagram size from {} to {}", maxDatagramSize_, size);
    return;
  }
  // Must run before the size changes. A floor window of 2,560 bytes becomes 2,800 at size 1400;
  // other windows keep their byte count.
  if (congestionWindow_ == kMinWindowPackets * maxDatagramSize_) congestionWindow_ = kMinWindowPackets * size;
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace lunvo::transport::quic::congestion::v1
