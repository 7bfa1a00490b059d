#pragma once
// The congestion hook: lets one of the engine's congestion controllers drive a live ngtcp2
// connection. ngtcp2 0.12 has no public API for that, so the hook fills the connection's own
// controller record and writes the window into the connection's statistics, where ngtcp2 reads
// it. Everything that relies on ngtcp2's internal layout is in cc_hook.cpp. On the connection's
// executor only.

#include <cstddef>
#include <memory>

#include <ngtcp2/ngtcp2.h>

#include "common/base/error.h"
#include "transport/quic/congestion.h"

namespace lunvo::transport::quic {

using CongestionControlPtr = std::unique_ptr<CongestionControl>;

class CongestionHook {
public:
  // Checks the layout against what the public getters of conn report (userData and server as the
  // connection was made with), then takes over the connection's controller record for cc.
  // unit: the packet size cc was made to count in (see Replace).
  static Result<std::unique_ptr<CongestionHook>> Install(ngtcp2_conn* conn, const void* userData, bool server,
                                                         CongestionControlPtr cc, size_t unit = 0);
  // Gives ngtcp2 its own controller back (so that ngtcp2_conn_del frees it); must run before it.
  ~CongestionHook();
  CongestionHook(const CongestionHook&) = delete;
  CongestionHook& operator=(const CongestionHook&) = delete;

  // Puts another controller in place of the current one. cc already counts in packets of unit
  // bytes: it hears of the connection's datagram size only once that exceeds unit.
  void Replace(CongestionControlPtr cc, size_t unit = 0);
  // Before each packet is written: asks the controller for its window and pacer and writes what
  // ngtcp2 obeys into the connection's statistics. False when the controller allows no new data
  // now (ngtcp2 still sends acknowledgements, and its loss probes regardless of the window).
  bool BeforeWrite(ngtcp2_tstamp now);
  // When the pacer held the last write back: the time to try again (UINT64_MAX: not paced).
  ngtcp2_tstamp PacedUntil() const { return pacedUntil_; }
  // After a packet was read or the timer ran: reports losses that no acknowledgement carried
  // (a loss-detection time-out).
  void Flush(ngtcp2_tstamp now);

  CongestionControl& Controller() const { return *cc_; }
  const RTTStatsProvider& RTTStats() const;

  struct State;

private:
  explicit CongestionHook(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
  CongestionControlPtr cc_;
  ngtcp2_tstamp pacedUntil_ = UINT64_MAX;
};

namespace cchook {
// The run-time half of the layout check: whether the connection's statistics, controller record
// and user data sit at the places the hook assumes when the statistics start at cstatOffset
// bytes into the connection. Fails with what did not match.
Result<void> CheckLayout(ngtcp2_conn* conn, const void* userData, bool server, size_t cstatOffset);
// Where the statistics start in ngtcp2 0.12.1 on this platform.
size_t StatOffset();
// The window bounds the hook writes: at least one and at most 20,000 datagrams of the current size.
inline constexpr uint64_t kMinWindowPackets = 1;
inline constexpr uint64_t kMaxWindowPackets = 20'000;
}  // namespace cchook

}  // namespace lunvo::transport::quic
