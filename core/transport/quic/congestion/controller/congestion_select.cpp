#include "transport/quic/congestion/controller/congestion_select.h"

#include <algorithm>
#include <string>

#include "transport/quic/congestion/v1/bbr_sender.h"
#include "transport/quic/congestion/v1/cubic_sender.h"
#include "transport/quic/congestion/v2/bbr_sender.h"

namespace lunvo::transport::quic::congestion::controller {
namespace {

// The first BBR sender counts its window in fixed 1280-byte packets, whatever the path carries.
constexpr ByteCount kFirstBbrPacket = 1280;
constexpr ByteCount kFirstBbrMaxWindowArgument = 12'800'000;

}  // namespace

int64_t EffectiveCwndPackets(int64_t cwnd) {
  if (cwnd == 0) return kDefaultCwndPackets;
  return std::clamp<int64_t>(cwnd, 1, kMaxCwndPackets);
}

std::unique_ptr<CongestionControl> NewCongestionController(std::string_view name, int64_t cwnd,
                                                           std::string_view profile, uint16_t initialPacketSize) {
  const ByteCount p = initialPacketSize;
  const int64_t packets = EffectiveCwndPackets(cwnd);
  if (name == "cubic" || name == "new_reno") {
    return std::make_unique<v1::CubicSender>(name == "new_reno", p, kDefaultCwndPackets * p,
                                                     kMaxCwndPackets * p);
  }
  if (name == "bbr" || name == "bbr_ulvi_v2") {
    return std::make_unique<v2::BbrSender>(p, packets * p, kMaxCwndPackets * p, std::string(profile));
  }
  if (name == "bbr_ulvi_v1") {
    return std::make_unique<v1::BbrSender>(p, packets * kFirstBbrPacket, kFirstBbrMaxWindowArgument);
  }
  return nullptr;
}

}  // namespace lunvo::transport::quic::congestion::controller
