/*
 * Stores a snapshot of the connection's totals with each ack-eliciting packet and compares it with
 * the totals when that packet is acknowledged. The packet's entry in states_ is removed by the
 * first acknowledgement or loss report, so a repeated or unknown number yields a default result
 * and leaves the totals alone.
 */
#include "transport/quic/congestion/v1/bandwidth_sampler.h"

#include <algorithm>

namespace lunvo::transport::quic::congestion::v1 {

void BandwidthSampler::OnPacketSent(MonoTime sentTime, PacketNumber packetNumber, ByteCount bytes,
                                    ByteCount bytesInFlight, bool isAckEliciting) {
  // Set before the early return, so the end of an app-limited phase can also be a packet that is
  // not tracked.
  lastSendPacket_ = packetNumber;
  if (!isAckEliciting) return;
  // Added before the snapshot, so a packet's own bytes are part of its totalBytesSent.
  totalBytesSent_ += bytes;
  // With nothing in flight the previous acknowledgements say nothing about this packet's rate:
  // the reference point moves to its own send time.
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime_ = sentTime;
    lastAckedPacketSentTime_ = sentTime;
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
  }
  states_.try_emplace(packetNumber,
                      ConnectionStateOnSentPacket{sentTime, bytes, totalBytesSentAtLastAckedPacket_,
                                                  lastAckedPacketSentTime_, lastAckedPacketAckTime_,
                                                  SendTimeState{true, isAppLimited_, totalBytesSent_,
                                                                totalBytesAcked_, totalBytesLost_}});
}

BandwidthSample BandwidthSampler::OnPacketAcked(MonoTime ackTime, PacketNumber packetNumber) {
  auto it = states_.find(packetNumber);
  if (it == states_.end()) return {};
  // Copied because erase destroys the stored entry.
  ConnectionStateOnSentPacket sent = it->second;
  states_.erase(it);

  totalBytesAcked_ += sent.size;
  totalBytesSentAtLastAckedPacket_ = sent.state.totalBytesSent;
  lastAckedPacketSentTime_ = sent.sendTime;
  lastAckedPacketAckTime_ = ackTime;
  // The phase ends only with a packet sent after the marker; acknowledging the marker itself is
  // not enough.
  if (isAppLimited_ && packetNumber > endOfAppLimitedPhase_) isAppLimited_ = false;

  if (sent.lastAckedPacketSentTime.count() == 0) return {};
  // Without a send interval, as for a packet sent from idle, the infinite rate leaves the choice
  // to ackRate.
  Bandwidth sendRate = kInfiniteBandwidth;
  int64_t sendInterval = (sent.sendTime - sent.lastAckedPacketSentTime).count();
  if (sendInterval > 0) {
    sendRate = BandwidthFromDelta(sent.state.totalBytesSent - sent.totalBytesSentAtLastAckedPacket, sendInterval);
  }
  // Keeps the interval below positive.
  if (ackTime <= sent.lastAckedPacketAckTime) return {};
  Bandwidth ackRate = BandwidthFromDelta(totalBytesAcked_ - sent.state.totalBytesAcked,
                                         (ackTime - sent.lastAckedPacketAckTime).count());
  return BandwidthSample{std::min(sendRate, ackRate), (ackTime - sent.sendTime).count(), sent.state};
}

SendTimeState BandwidthSampler::OnCongestionEvent(PacketNumber packetNumber) {
  auto it = states_.find(packetNumber);
  if (it == states_.end()) return {};
  totalBytesLost_ += it->second.size;
  SendTimeState state = it->second.state;
  states_.erase(it);
  return state;
}

}  // namespace lunvo::transport::quic::congestion::v1
