#pragma once
// Spaces packets out at 1.25 times the sender's bandwidth estimate, allowing bursts of two
// milliseconds of sending or ten datagrams, whichever is larger.

#include <functional>

#include "transport/tuic/congestion/units.h"

namespace lunvo::transport::tuic::congestion {

class Pacer {
 public:
  // estimate gives the sender's bandwidth estimate in bits per second (unlimited while unknown).
  explicit Pacer(std::function<Bandwidth()> estimate);

  void SentPacket(MonoTime sentTime, ByteCount bytes);
  ByteCount Budget(MonoTime now) const;
  // The zero time means at once.
  MonoTime TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { maxDatagramSize_ = size; }
  ByteCount MaxBurstSize() const;
  // Bytes per second.
  uint64_t AdjustedBandwidth() const;

 private:
  ByteCount budgetAtLastSent_;
  ByteCount maxDatagramSize_ = kInitialMaxDatagramSize;
  MonoTime lastSentTime_{0};
  std::function<Bandwidth()> estimate_;
};

}  // namespace lunvo::transport::tuic::congestion
