#pragma once
// OpenVPN's keep-alive: a fixed 16-byte payload sent inside data packets at the pushed "ping"
// interval, and the end of a session silent for longer than the pushed "ping-restart". The
// payload never reaches the IP stack.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace lunvo::transport::openvpn {

inline constexpr std::array<uint8_t, 16> kPingPayload = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                                         0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};

inline bool IsPingPayload(std::span<const uint8_t> b) {
  return b.size() == kPingPayload.size() && std::equal(b.begin(), b.end(), kPingPayload.begin());
}

class Keepalive {
public:
  using Clock = std::chrono::steady_clock;

  // An interval of zero turns that half off.
  Keepalive(std::chrono::seconds ping, std::chrono::seconds restart, Clock::time_point now)
      : ping_(ping), restart_(restart), lastSent_(now), lastReceived_(now) {}

  // Any data packet counts, not only pings.
  void Sent(Clock::time_point now) { lastSent_ = now; }
  void Received(Clock::time_point now) { lastReceived_ = now; }
  bool PingDue(Clock::time_point now) const { return ping_.count() > 0 && now - lastSent_ >= ping_; }
  bool Expired(Clock::time_point now) const { return restart_.count() > 0 && now - lastReceived_ > restart_; }
  // When the caller must look again; Clock::time_point::max() when both halves are off.
  Clock::time_point NextCheck() const {
    auto next = Clock::time_point::max();
    if (ping_.count() > 0) next = std::min(next, lastSent_ + ping_);
    if (restart_.count() > 0) next = std::min(next, lastReceived_ + restart_ + std::chrono::milliseconds(1));
    return next;
  }

private:
  std::chrono::seconds ping_, restart_;
  Clock::time_point lastSent_, lastReceived_;
};

}  // namespace lunvo::transport::openvpn
