#pragma once
// HyStart's delay test: leaves slow start once the round's smallest RTT has risen clearly above
// the connection's minimum RTT.

#include <chrono>
#include <cstdint>

#include "transport/quic/congestion/v1/units.h"

namespace lunvo::transport::quic::congestion::v1 {

class HybridSlowStart {
 public:
  void OnPacketSent(PacketNumber pn) { lastSentPacketNumber_ = pn; }
  void OnPacketAcked(PacketNumber ackedPacketNumber) {
    if (ackedPacketNumber > endPacketNumber_) started_ = false;
  }
  // Whether to leave slow start; windows below 16 datagrams never do.
  bool ShouldExitSlowStart(std::chrono::nanoseconds latestRtt, std::chrono::nanoseconds minRtt,
                           ByteCount congestionWindowPackets);
  bool Started() const { return started_; }
  bool Found() const { return hystartFound_; }

 private:
  PacketNumber endPacketNumber_ = 0;
  PacketNumber lastSentPacketNumber_ = 0;
  bool started_ = false;
  std::chrono::nanoseconds currentMinRTT_{0};
  uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

}  // namespace lunvo::transport::quic::congestion::v1
