#pragma once
// The client half of SOCKS version 5 (RFC 1928) with the username/password method (RFC 1929):
// the handshake over a stream and the UDP datagram header. Every reply byte is outside input:
// lengths are bounded by the address types and a malformed reply fails the handshake.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/addr.h"
#include "common/base/netconn.h"
#include "transport/socks5/socks5.h"

namespace lunvo::adapter::outbound::socks5 {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUDPAssociate = 3;

inline constexpr uint8_t kAtypIPv4 = transport::socks5::AtypIPv4;
inline constexpr uint8_t kAtypDomain = transport::socks5::AtypDomainName;
inline constexpr uint8_t kAtypIPv6 = transport::socks5::AtypIPv6;

// An address as SOCKS writes it.
struct SocksAddr {
  uint8_t type = 0;
  IpAddr ip;         // types 1 and 4
  std::string host;  // type 3
  uint16_t port = 0;
};

struct User {
  std::string username;  // empty: only "no authentication" is offered
  std::string password;
};

// "SOCKS error: <status>" for a non-zero reply status (8 also stands for an unknown address
// type in a reply).
Error SocksError(uint8_t status);

// Greets the server, authenticates when it asks to and sends the request cmd for addr (address
// bytes as SerializesSocksAddr writes them). Gives the bound address of the reply.
Task<Result<SocksAddr>> ClientHandshake(NetConn& conn, uint8_t cmd, std::span<const uint8_t> addr, const User& user);

// addr in SOCKS form: IPv4 and IPv4-mapped as type 1, other IPs as type 4, a domain as type 3;
// empty when addr is neither (or a domain longer than 255 bytes).
std::vector<uint8_t> ParseAddrToSocksAddr(const Addr& addr);
// The bound address turned into an address object (IP kinds only).
std::optional<Addr> ToUDPAddr(const SocksAddr& a);

// A UDP request datagram: two zero bytes, fragment 0, addr, payload. "address is invalid" for
// an empty addr.
Result<std::vector<std::byte>> EncodeUDPPacket(std::span<const uint8_t> addr, std::span<const std::byte> payload);

struct UDPPacket {
  SocksAddr addr;
  size_t payloadOffset = 0;  // the payload is packet[payloadOffset:]
};
// An address at the start of p; gives it and its length. "failed to read UDP header" when p
// holds no complete address.
Result<std::pair<SocksAddr, size_t>> ReadSocksAddr(std::span<const std::byte> p);
// Reads the header of a received UDP datagram.
Result<UDPPacket> DecodeUDPPacket(std::span<const std::byte> packet);

}  // namespace lunvo::adapter::outbound::socks5
