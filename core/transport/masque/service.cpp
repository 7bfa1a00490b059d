/*
 * Turns single IP packets into DATAGRAM capsules and back, and checks or edits the IP header on
 * either side of that step. The functions keep no state of their own: a partly read body lives in
 * the caller's CapsuleReader, so NextServicePacket can be called again after more bytes are fed.
 * PrepareOutgoingPacket alone writes to the packet it is given, and it does so only once its
 * checks have passed.
 */
#include "transport/masque/service.h"

#include <algorithm>
#include <array>

namespace lunvo::transport::masque {

std::vector<component::h3::Setting> ServiceClientSettings() {
  return {{component::h3::kSettingsH3Datagram, 1}, {kServiceSetting, 1}};
}

std::vector<AddressRange> ServiceRoutes() {
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  return {
      {IpAddr::V4({0, 0, 0, 0}), IpAddr::V4({255, 255, 255, 255}), 0},
      {IpAddr::V6({}), IpAddr::V6(ones), 0},
  };
}

std::vector<uint8_t> EncodeServiceDatagram(std::span<const uint8_t> packet) {
  return component::h3::EncodeCapsule(component::h3::kCapsuleDatagram, packet);
}

Result<std::optional<std::vector<uint8_t>>> NextServicePacket(component::h3::CapsuleReader& reader) {
  // Loops past dropped capsules, because returning nothing for one would tell the caller to wait
  // for bytes while a packet may already be buffered.
  for (;;) {
    auto c = reader.Next();
    if (!c) return std::unexpected(c.error());
    if (!*c) return std::optional<std::vector<uint8_t>>{};
    if ((*c)->type == component::h3::kCapsuleDatagram) return std::optional(std::move((*c)->value));
  }
}

Result<void> CheckIncomingPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return Fail("connect-ip: empty packet");
  const int version = packet[0] >> 4;
  if (version == 4 || version == 6) {
    if (packet.size() < (version == 4 ? 20u : 40u)) return Fail("connect-ip: malformed datagram: too short");
    return {};
  }
  return Failf("connect-ip: unknown IP versions: {}", version);
}

Result<void> PrepareOutgoingPacket(std::span<uint8_t> packet) {
  // An empty span counts as version 0, so packet[0] is not read and the call ends in the
  // unknown-version error.
  const int version = packet.empty() ? 0 : packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return Fail("connect-ip: IPv4 packet too short");
    if (packet[8] <= 1) return Failf("connect-ip: datagram TTL too small: {}", packet[8]);
    packet[8] -= 1;
    // The checksum covers the header as its length field gives it; a field that claims more
    // than the packet holds is summed over the bytes there are.
    const size_t headerLen = std::min<size_t>(std::max<size_t>(size_t{packet[0] & 0x0fu} * 4, 20), packet.size());
    // The checksum field must count as zero while the header is summed. With the TTL going from 64
    // to 63, a checksum of b861 becomes b961.
    packet[10] = packet[11] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < headerLen; i += 2) sum += uint32_t{packet[i]} << 8 | packet[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const auto check = static_cast<uint16_t>(~sum);
    packet[10] = static_cast<uint8_t>(check >> 8);
    packet[11] = static_cast<uint8_t>(check);
    return {};
  }
  if (version == 6) {
    if (packet.size() < 40) return Fail("connect-ip: IPv6 packet too short");
    if (packet[7] <= 1) return Failf("connect-ip: datagram Hop Limit too small: {}", packet[7]);
    packet[7] -= 1;
    return {};
  }
  return Failf("connect-ip: unknown IP versions: {}", version);
}

}  // namespace lunvo::transport::masque
