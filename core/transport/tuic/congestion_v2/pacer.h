#pragma once
// The profile BBR sender's pacer: bursts of four milliseconds of sending or ten datagrams.

#include <functional>

#include "transport/tuic/congestion_v2/bandwidth_sampler.h"

namespace lunvo::transport::tuic::congestion_v2 {

class Pacer {
 public:
  // bandwidth gives the pacing rate in bytes per second.
  explicit Pacer(std::function<uint64_t()> bandwidth) : bandwidth_(std::move(bandwidth)) {}

  void SentPacket(MonoTime sentTime, ByteCount bytes);
  ByteCount Budget(MonoTime now) const;
  MonoTime TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { maxDatagramSize_ = size; }
  ByteCount MaxBurstSize() const;

 private:
  ByteCount budgetAtLastSent_ = 12'800;
  ByteCount maxDatagramSize_ = 1280;
  MonoTime lastSentTime_{0};
  std::function<uint64_t()> bandwidth_;
};

}  // namespace lunvo::transport::tuic::congestion_v2
