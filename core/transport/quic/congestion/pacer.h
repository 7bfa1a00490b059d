#pragma once
// The pacer of every congestion controller of the engine: a budget of bytes that refills at the
// controller's pacing rate up to a burst (so many nanoseconds of sending, at least ten
// datagrams), spent by each packet sent. The controllers differ only in the parameters below and
// in the rate they give.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "transport/quic/congestion.h"

namespace lunvo::transport::quic::congestion {

struct PacerParams {
  // How much sending one burst may hold.
  std::chrono::nanoseconds maxBurstDelay{2'000'000};
  // The datagram size until SetMaxDatagramSize; the budget starts at ten of them.
  ByteCount initialMaxDatagramSize = 1252;
  // The wait after an overdraft while the rate is 0; none: as at one byte per second.
  std::optional<std::chrono::nanoseconds> zeroRateDelay;
};

class Pacer {
 public:
  // rate gives the pacing rate in bytes per second, or none while the controller has no estimate
  // yet: then the burst is the floor of ten datagrams, and any pause refills it.
  using RateFunc = std::function<std::optional<uint64_t>()>;
  Pacer(PacerParams params, RateFunc rate);

  void SentPacket(MonoTime sentTime, ByteCount bytes);
  ByteCount Budget(MonoTime now) const;
  // The zero time means at once; otherwise never sooner than 1 ms after the last packet.
  MonoTime TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { maxDatagramSize_ = size; }
  ByteCount MaxBurstSize() const;
  // Bytes per second, as the rate function gives it.
  std::optional<uint64_t> Rate() const { return rate_(); }

 private:
  // An unknown rate refills and waits as the largest one.
  uint64_t RateOrMax() const;

  PacerParams params_;
  ByteCount budgetAtLastSent_;
  ByteCount maxDatagramSize_;
  MonoTime lastSentTime_{0};
  RateFunc rate_;
};

}  // namespace lunvo::transport::quic::congestion
