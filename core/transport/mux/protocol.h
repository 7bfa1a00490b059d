#pragma once
// The wire format of a multiplexed session, client and server side alike.
//
// A carrier to the reserved destination "sp.mux.sing-box.arpa" port 444 starts with the session
// request: version (0 or 1), protocol (0 smux, 1 yamux, 2 h2mux) and, from version 1, a padding
// flag; a padded request adds a 16-bit big-endian length and that many zero bytes. The session
// of the protocol follows (padded sessions frame their first packets, padding.h).
//
// Every stream starts with its request: flags as 16 bits big-endian (1 UDP, 2 per-packet
// addresses) and the destination as a SOCKS address (1 IPv4, 3 name with its length, 4 IPv6;
// the port big-endian). The first byte a stream sends back is its status: 0 ok, or 1 followed by
// the error text as a string with a varint length. A UDP stream then carries datagrams as a
// 16-bit length and the payload, each after its SOCKS address when per-packet addresses are on.
//
// The Brutal exchange is a stream to "_BrutalBwExchange" port 0: the client sends its receive
// rate (64 bits big-endian, bytes per second); after the status the server answers a flag (1
// ok) and then its own receive rate, or the reason it refused as a varint-length string.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/addr.h"
#include "common/base/netconn.h"

namespace lunvo::transport::mux {

inline constexpr std::string_view kDestination = "sp.mux.sing-box.arpa";
inline constexpr uint16_t kDestinationPort = 444;
inline constexpr std::string_view kBrutalExchangeDomain = "_BrutalBwExchange";

enum class Protocol : uint8_t { kSmux = 0, kYamux = 1, kH2Mux = 2 };
// "smux", "yamux", "h2mux"; "" is "h2mux"; anything else "unknown protocol: <name>".
Result<Protocol> ParseProtocol(std::string_view name);

inline constexpr uint8_t kVersion0 = 0;
inline constexpr uint8_t kVersion1 = 1;
struct SessionRequest {
  uint8_t Version = kVersion0;
  uint8_t Protocol = 0;
  bool Padding = false;
};
// The request bytes; paddingLength counts only when Padding is set (which needs version 1).
std::vector<std::byte> EncodeSessionRequest(const SessionRequest& r, uint16_t paddingLength);
// The padding of a padded request and of padded frames: 256 to 767 bytes.
uint16_t RandomPaddingLength();
// Reads a session request; a version above 1 fails ("unsupported version: <n>"), a padding
// block is passed over.
Task<Result<SessionRequest>> ReadSessionRequest(NetConn& conn);

inline constexpr uint16_t kFlagUDP = 1;
inline constexpr uint16_t kFlagAddr = 2;
inline constexpr uint8_t kStatusSuccess = 0;
inline constexpr uint8_t kStatusError = 1;

// "invalid address: <addr>" for an address that is neither an IP nor a name of 1 to 255 bytes.
Result<std::vector<std::byte>> EncodeSocksAddr(const Addr& a);
// The address with the given network ("tcp", "udp").
Task<Result<Addr>> ReadSocksAddr(NetConn& conn, std::string network);
Result<std::vector<std::byte>> EncodeStreamRequest(uint16_t flags, const Addr& destination);
struct StreamRequest {
  bool UDP = false;
  bool PacketAddr = false;  // only with UDP
  Addr Destination;         // network "udp" with UDP, else "tcp"
};
Task<Result<StreamRequest>> ReadStreamRequest(NetConn& conn);

// A string with an unsigned varint length (at most 64 KiB is read).
void AppendVString(std::vector<std::byte>& out, std::string_view s);
Task<Result<std::string>> ReadVString(NetConn& conn);
// Reads a stream's status byte: ok, or "remote error: <text>".
Task<Result<void>> ReadStreamStatus(NetConn& conn);

std::vector<std::byte> EncodeBrutalRequest(uint64_t receiveBPS);
Task<Result<uint64_t>> ReadBrutalRequest(NetConn& conn);
// ok: the flag and rate; else the flag and the message.
std::vector<std::byte> EncodeBrutalResponse(bool ok, uint64_t receiveBPS, std::string_view message);
// The server's receive rate, or "remote error: <message>".
Task<Result<uint64_t>> ReadBrutalResponse(NetConn& conn);

}  // namespace lunvo::transport::mux
