#pragma once
// Turns acknowledgements into delivery-rate samples: the rate of a packet is the smaller of the
// rate at which the data between it and the last acknowledged packet was sent and the rate at
// which it was acknowledged.

#include <unordered_map>

#include "transport/quic/congestion/v1/units.h"

namespace lunvo::transport::quic::congestion::v1 {

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  int64_t rtt = kInfiniteRTT;  // ns
  SendTimeState state;
};

class BandwidthSampler {
 public:
  void OnPacketSent(MonoTime sentTime, PacketNumber packetNumber, ByteCount bytes, ByteCount bytesInFlight,
                    bool isAckEliciting);
  BandwidthSample OnPacketAcked(MonoTime ackTime, PacketNumber packetNumber);
  SendTimeState OnCongestionEvent(PacketNumber packetNumber);
  // The application stopped filling the window: samples until lastSendPacket is acknowledged are
  // marked as limited by the application.
  void OnAppLimited() {
    isAppLimited_ = true;
    endOfAppLimitedPhase_ = lastSendPacket_;
  }

  ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  ByteCount TotalBytesLost() const { return totalBytesLost_; }
  bool IsAppLimited() const { return isAppLimited_; }
  size_t TrackedPackets() const { return states_.size(); }

 private:
  struct ConnectionStateOnSentPacket {
    MonoTime sendTime{0};
    ByteCount size = 0;
    ByteCount totalBytesSentAtLastAckedPacket = 0;
    MonoTime lastAckedPacketSentTime{0};
    MonoTime lastAckedPacketAckTime{0};
    SendTimeState state;
  };

  ByteCount totalBytesSent_ = 0;
  ByteCount totalBytesAcked_ = 0;
  ByteCount totalBytesLost_ = 0;
  ByteCount totalBytesSentAtLastAckedPacket_ = 0;
  MonoTime lastAckedPacketSentTime_{0};
  MonoTime lastAckedPacketAckTime_{0};
  PacketNumber lastSendPacket_ = 0;
  bool isAppLimited_ = false;
  PacketNumber endOfAppLimitedPhase_ = 0;
  std::unordered_map<PacketNumber, ConnectionStateOnSentPacket> states_;
};

}  // namespace lunvo::transport::quic::congestion::v1
