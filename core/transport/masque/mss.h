#pragma once
// TCP's maximum segment size, lowered in the SYN and SYN-ACK segments that cross a tunnel whose
// packets cannot be as large as the ends' links: both ends then send segments that fit, where a
// stack that does not act on "packet too big" would resend a segment that never fits.
#include <cstdint>
#include <span>

namespace lunvo::transport::masque {

// The largest packet the tunnel carries, in place: a TCP segment with SYN (IPv4 not fragmented,
// or IPv6 with TCP as its first next header) whose MSS option asks for more than such a packet
// holds (less the IP and TCP headers) gets that much, with its checksum brought up to date.
// True when the packet was changed.
bool ClampTcpMss(std::span<uint8_t> packet, size_t maxPacket);

}  // namespace lunvo::transport::masque
