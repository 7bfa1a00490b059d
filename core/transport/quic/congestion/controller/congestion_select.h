#pragma once
// The engine's congestion controllers by the name users configure ("congestion-controller",
// "cwnd" and "bbr-profile"): the QUIC layer installs what this returns on a connection and keeps
// the stack's own controller when it returns nothing.

#include <cstdint>
#include <memory>
#include <string_view>

#include "transport/quic/congestion.h"

namespace lunvo::transport::quic::congestion::controller {

inline constexpr int64_t kDefaultCwndPackets = 32;
inline constexpr int64_t kMaxCwndPackets = 20000;

// The window in packets that a configured cwnd stands for: 0 means 32, and anything else is
// held to 1..20,000 packets so that no window can be negative or overflow.
int64_t EffectiveCwndPackets(int64_t cwnd);

// The controller for an exact, case-sensitive name ("cubic", "new_reno", "bbr", "bbr_ulvi_v2",
// "bbr_ulvi_v1"), built for a connection whose initial packet size is initialPacketSize; nullptr
// for any other name, the empty one included. The profile reaches only the profile BBR sender.
std::unique_ptr<CongestionControl> NewCongestionController(std::string_view name, int64_t cwnd,
                                                           std::string_view profile, uint16_t initialPacketSize);

}  // namespace lunvo::transport::quic::congestion::controller
