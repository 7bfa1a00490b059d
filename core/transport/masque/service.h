#pragma once
// The commercial service's CONNECT-IP variant: its own protocol token and one extra HTTP/3
// setting; over HTTP/2 every DATAGRAM capsule holds exactly one IP packet with no context id.
// A client checks each packet it receives and lowers the hop limit of each one it sends.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "component/h3/capsule.h"
#include "component/h3/settings.h"
#include "transport/masque/capsules.h"

namespace lunvo::transport::masque {

inline constexpr std::string_view kServiceProtocol = "cf-connect-ip";
inline constexpr uint64_t kServiceSetting = 0x276;

// The settings the client adds to its HTTP/3 SETTINGS: HTTP datagrams and the service's own.
std::vector<component::h3::Setting> ServiceClientSettings();
// The routes the client advertises once the tunnel is up: every IPv4 and every IPv6 address,
// any protocol.
std::vector<AddressRange> ServiceRoutes();

// The HTTP/2 DATAGRAM capsule for one packet.
std::vector<uint8_t> EncodeServiceDatagram(std::span<const uint8_t> packet);
// The next packet from the response body's capsules: capsules of other types are read whole and
// dropped; nothing while more bytes are needed; the reader's framing error otherwise.
Result<std::optional<std::vector<uint8_t>>> NextServicePacket(component::h3::CapsuleReader& reader);

// A received packet fails with "connect-ip: empty packet", "connect-ip: malformed datagram:
// too short" (IPv4 under 20 bytes, IPv6 under 40) or "connect-ip: unknown IP versions: %d".
Result<void> CheckIncomingPacket(std::span<const uint8_t> packet);
// Lowers the TTL (recomputing the IPv4 header checksum) or the hop limit of a packet about to
// be sent, in place. Fails, leaving the packet as it was, with "connect-ip: IPv4 packet too
// short", "connect-ip: datagram TTL too small: %d", "connect-ip: IPv6 packet too short",
// "connect-ip: datagram Hop Limit too small: %d" or "connect-ip: unknown IP versions: %d".
Result<void> PrepareOutgoingPacket(std::span<uint8_t> packet);

}  // namespace lunvo::transport::masque
