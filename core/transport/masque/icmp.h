#pragma once
// ICMP errors a tunnel endpoint hands back to a local sender about a packet it cannot carry.
#include <cstdint>
#include <span>
#include <vector>

namespace lunvo::transport::masque {

// "Packet too big" for packet (IPv4: destination unreachable, fragmentation needed; IPv6:
// packet too big) with mtu as the next-hop MTU, from the packet's destination to its source,
// quoting as much of the packet as the message may hold (IPv4: its header and 8 bytes; IPv6: up
// to 1280 bytes in all). Empty for a packet too short to answer (its header cut off), and for
// an ICMP error itself, which is never answered.
std::vector<uint8_t> PacketTooBig(std::span<const uint8_t> packet, uint32_t mtu);

}  // namespace lunvo::transport::masque
