#pragma once
// The operations through which the QUIC stack drives a congestion controller. Every controller of
// the engine (Brutal, the first-generation BBR, CUBIC/Reno with hybrid slow start and the BBR
// sender with profiles) implements this interface, and the QUIC layer's congestion hook adapts the
// stack's own callbacks to it. All calls come from the connection's own task, so controllers hold
// no locks; one controller belongs to one connection.

#include <chrono>
#include <cstdint>
#include <span>

namespace lunvo::transport::quic {

using ByteCount = int64_t;
using PacketNumber = int64_t;
// A point of the QUIC stack's monotonic clock as nanoseconds since that clock's origin. The zero
// value means "no time": from TimeUntilSend it means "send at once".
using MonoTime = std::chrono::nanoseconds;

// The connection's RTT statistics; a zero value means that no sample was taken yet.
class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  virtual std::chrono::nanoseconds MinRTT() const = 0;
  virtual std::chrono::nanoseconds LatestRTT() const = 0;
  virtual std::chrono::nanoseconds SmoothedRTT() const = 0;
  virtual std::chrono::nanoseconds MeanDeviation() const = 0;
  virtual std::chrono::nanoseconds MaxAckDelay() const = 0;
};

struct AckedPacketInfo {
  ::lunvo::transport::quic::PacketNumber PacketNumber = 0;
  ByteCount BytesAcked = 0;
};

struct LostPacketInfo {
  ::lunvo::transport::quic::PacketNumber PacketNumber = 0;
  ByteCount BytesLost = 0;
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;

  // The statistics stay owned by the connection and outlive the controller.
  virtual void SetRTTStatsProvider(const RTTStatsProvider* provider) = 0;
  // The earliest time at which the pacer allows the next packet; zero means at once.
  virtual MonoTime TimeUntilSend(ByteCount bytesInFlight) = 0;
  // Whether a full datagram may leave now.
  virtual bool HasPacingBudget(MonoTime now) = 0;
  // Whether the window allows another packet.
  virtual bool CanSend(ByteCount bytesInFlight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  // bytesInFlight: what was in flight before this packet (0 for the first after a quiet spell).
  virtual void OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                            bool isAckEliciting) = 0;
  // Once for every newly acknowledged in-flight packet.
  virtual void OnPacketAcked(PacketNumber packetNumber, ByteCount ackedBytes, ByteCount priorInFlight,
                             MonoTime eventTime) = 0;
  // Once for every lost packet, and once for an increase of ECN congestion marks.
  virtual void OnCongestionEvent(PacketNumber packetNumber, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  // After an acknowledgement frame whose largest acknowledged packet is newly acknowledged, after
  // the RTT update.
  virtual void MaybeExitSlowStart() = 0;
  // Once per acknowledgement frame after the per-packet calls, and once per loss-detection
  // time-out that declared packets lost (then with no acknowledged packets).
  virtual void OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime, std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
  // Only when path discovery settles on a larger datagram size than any before.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
};

}  // namespace lunvo::transport::quic
