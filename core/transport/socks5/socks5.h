#pragma once
// The SOCKS version 5 wire format (RFC 1928, user name and password sub-negotiation of RFC
// 1929): the address form, the server and client handshakes, the UDP datagram header and the
// conversions between the address form, "host:port" text and socket addresses. Every operation
// is a stateless function over a stream or bytes the caller owns: nothing here closes a stream,
// sets a deadline or logs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/addr.h"
#include "common/base/async.h"
#include "common/base/error.h"
#include "common/base/netconn.h"
#include "common/base/netip.h"
#include "component/auth/auth.h"

namespace lunvo::transport::socks5 {

// An address in SOCKS form: type byte (1 IPv4, 3 domain, 4 IPv6), address, big-endian port.
using Addr = std::vector<uint8_t>;
using AddrView = std::span<const uint8_t>;

inline constexpr size_t MaxAddrLen = 1 + 1 + 255 + 2;  // 259

inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;
inline constexpr uint8_t CmdUDPAssociate = 3;

inline constexpr uint8_t ErrCommandNotSupported = 7;
inline constexpr uint8_t ErrAddressNotSupported = 8;

// A SOCKS reply code as an error: "SOCKS error: <code>". The code rides in the error.
Error SocksError(uint8_t code);
// The code of the first SOCKS error in err's chain, if any.
std::optional<uint8_t> SocksErrorCode(const Error& err);

// "auth failed" (a fixed value, compared with Is()).
const Error& ErrAuth();

struct User {
  std::string Username;
  std::string Password;
};

struct ServerHandshakeResult {
  Addr addr;         // the destination (possibly partial when reading it failed)
  uint8_t command = 0;
  std::string user;  // the authenticated user name, empty without authentication
  Error err;         // absent on success
};

// Serves the server side of the handshake on rw. auth null: no authentication, except that a
// client offering only method 2 is asked for credentials and any are accepted (its name is
// reported). Replies as the protocol says; for BIND or an inexpressible local address nothing is
// sent and the result carries SocksError(7) or SocksError(8).
Task<ServerHandshakeResult> ServerHandshake(NetConn& rw, component::auth::AuthenticatorPtr auth);

// The client side: gives the bound address of the server's reply. The reply code is not examined.
Task<Result<Addr>> ClientHandshake(NetConn& rw, AddrView addr, uint8_t command, const User* user);

// Reads exactly buf.size() bytes.
Task<Result<void>> ReadFull(NetConn& r, std::span<uint8_t> buf);

// Reads one address into buf (at least MaxAddrLen bytes): the address read as a view of the
// start of buf, and the error of the last read, if any ("short buffer" for a small buf).
Task<std::pair<std::span<uint8_t>, Error>> ReadAddr(NetConn& r, std::span<uint8_t> buf);
// The same into a new sequence of the address's exact length.
Task<Result<Addr>> ReadAddr0(NetConn& r);

// What a protocol that carries this address form refuses, with its own error texts.
struct ReadAddrRules {
  // The error for an unknown type byte; null: SocksError(8).
  Error (*unknownType)(uint8_t type) = nullptr;
  // The error for a domain of no bytes, given as soon as its length is read; null: accepted.
  Error (*emptyDomain)() = nullptr;
  // The port is read as a field of its own, so a stream that ends right before it ends with
  // errors::EOF_() rather than errors::UnexpectedEOF().
  bool portApart = false;
};
// ReadAddr0 under rules: the pieces are read as ReadAddr0 reads them (the port apart when the
// rules say so), so a stream that ends fails the same way.
Task<Result<Addr>> ReadAddr0(NetConn& r, const ReadAddrRules& rules);
// The rest of an address whose type byte the caller has read (with other bytes of its own
// header): the whole address, type byte included.
Task<Result<Addr>> ReadAddrAfterType(NetConn& r, uint8_t atyp, const ReadAddrRules& rules);
Task<Result<uint8_t>> ReadByte(NetConn& r);

// The address at the start of b, or none when b is too short or the type unknown.
std::optional<AddrView> SplitAddr(AddrView b);
// "host:port" to an address; none when the text does not split, the port is not 0..65535 or a
// domain name is longer than 255 bytes.
std::optional<Addr> ParseAddr(std::string_view s);
// A socket address to an address; none for a null or unusable address.
std::optional<Addr> ParseAddrToSocksAddr(const lunvo::Addr* a);
// A plain IPv4 gives type 1; anything else (mapped and zero addresses too) type 4.
Addr AddrFromStdAddrPort(const IpAddr& ip, uint16_t port);
// IPv4 and IPv4-mapped IPv6 give type 1, any other IP type 4.
Addr AddrFromIp(const IpAddr& ip, uint16_t port);
// Type 3; none for a name longer than 255 bytes (an empty name is written as it is).
std::optional<Addr> AddrFromDomain(std::string_view host, uint16_t port);
// An address object's IP (as AddrFromIp) or domain name of 1 to 255 bytes; none otherwise.
std::optional<Addr> AddrFromAddr(const lunvo::Addr& a);

// The pieces of a complete address at the start of a: its type, the host bytes (4 or 16 address
// bytes, or the name without its length byte) and the port; none when a is short or the type
// unknown.
struct AddrParts {
  uint8_t type = 0;
  std::span<const uint8_t> host;
  uint16_t port = 0;
  size_t size = 0;  // bytes the address takes
};
std::optional<AddrParts> SplitAddrParts(AddrView a);
// The address at the start of a as an address object of network: IPs as IPs (a mapped IPv4
// stays as written), a name as lunvo::Addr::Socks reads it (an IP literal gives the IP); none
// when a is short or the type unknown.
std::optional<lunvo::Addr> ToAddr(AddrView a, std::string network);

// The address as text: "host:port" with a bracketed host when it contains ":"; ":" for an
// unknown type.
std::string String(AddrView a);
// The IP address and port of types 1 and 4; none for a domain or an empty address.
std::optional<lunvo::Addr> UDPAddr(AddrView a);

struct UDPPacketView {
  AddrView addr;
  std::span<const uint8_t> payload;
};
// Views into the datagram; the errors of the header checks.
Result<UDPPacketView> DecodeUDPPacket(std::span<const uint8_t> packet);
// A new datagram: 0, 0, 0 (no fragment), the address, the payload. An empty address fails with
// "address is invalid".
Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const uint8_t> payload);

}  // namespace lunvo::transport::socks5
