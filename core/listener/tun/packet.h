#pragma once
// IP packets as the adapter carries them: a checked parse of the headers the stack needs, the
// in-place address and port rewrite of the TCP translation, and the builders of the UDP and
// ICMP packets the engine writes back. Packets come from outside: every length is checked
// before the bytes it covers are read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/base/netip.h"

namespace lunvo::listener::tun {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

struct ParsedPacket {
  int Version = 0;  // 4 or 6
  uint8_t Protocol = 0;
  IpAddr Src, Dst;
  size_t Length = 0;       // the IP packet's own length (trailing bytes of the read excluded)
  size_t L4Offset = 0;     // start of the TCP, UDP or ICMP header
  size_t PayloadOffset = 0;
  size_t PayloadLength = 0;  // UDP: the datagram's payload
  uint16_t SrcPort = 0, DstPort = 0;  // TCP and UDP
  uint8_t IcmpType = 0, IcmpCode = 0;
  uint16_t IcmpId = 0, IcmpSeq = 0;  // echo request and reply
  uint8_t TcpFlags = 0;
};

// Empty for anything the stack does not handle: a truncated or inconsistent header, a fragment,
// IPv6 extension headers, a protocol other than TCP, UDP, ICMP and ICMPv6.
std::optional<ParsedPacket> ParsePacket(std::span<const uint8_t> packet);

// Rewrites the source and destination address and port of a parsed TCP or UDP packet in place,
// keeping every checksum valid (addresses of the packet's own family).
// With partialChecksum the transport checksum field holds the kernel's pseudo-header sum of an
// offloaded packet (to be completed later), which follows the addresses only.
void RewriteFlow(std::span<uint8_t> packet, const ParsedPacket& p, const AddrPort& src, const AddrPort& dst,
                 bool partialChecksum = false);

// One UDP datagram from src to dst. The adapter takes packets above its MTU in this direction,
// so nothing is fragmented. Empty when the families differ or the payload does not fit.
std::vector<uint8_t> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload);

// The echo reply to a parsed echo request (the request's addresses swapped, identifier,
// sequence and data kept). Empty for anything that is not an echo request.
std::vector<uint8_t> BuildEchoReply(std::span<const uint8_t> request, const ParsedPacket& p);
// An echo reply from `from` to `to` with the given ICMP message (type, code, checksum fixed up).
std::vector<uint8_t> BuildIcmp(const IpAddr& from, const IpAddr& to, std::span<const uint8_t> icmpMessage);

// The Internet checksum of data (folded, not yet complemented) added to sum.
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data);
uint16_t ChecksumFinish(uint32_t sum);

}  // namespace lunvo::listener::tun
