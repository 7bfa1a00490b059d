#pragma once
// STUN Binding (RFC 5389), as far as a Hysteria2 server or client behind NAT needs it: the public
// address and port a STUN server sees for a UDP socket, to register with the realm service or to
// send in a connect. The request goes out on the socket QUIC will use, so the mapping found is the
// one the peer's packets will reach. No authentication, no TURN.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/netconn.h"
#include "common/base/netip.h"

namespace lunvo::transport::hysteria2::realm {

inline constexpr uint16_t kDefaultSTUNPort = 3478;
inline constexpr uint32_t kSTUNMagicCookie = 0x2112A442;

using TransactionID = std::array<uint8_t, 12>;

// "host:port" for a configured STUN server, ":3478" added when it names no port ("[v6]" kept).
std::string STUNServerAddress(std::string_view configured);

// The 20-byte Binding request with the given transaction id.
std::array<uint8_t, 20> BindingRequest(const TransactionID& id);

// The mapped address of a Binding success response to the request id: XOR-MAPPED-ADDRESS, else
// the classic MAPPED-ADDRESS. Fails for anything else: another message type or transaction, a
// malformed header or attribute, an error response, no address.
Result<AddrPort> ParseBindingResponse(std::span<const uint8_t> msg, const TransactionID& id);

// Sends Binding requests on pc to server (again after each wait of rto, attempts in all) and gives
// the mapped address of the first matching answer. Datagrams from elsewhere, or that do not
// answer this request, are skipped. Honours cancellation; leaves no deadline on pc.
Task<Result<AddrPort>> Discover(NetPacketConn& pc, AddrPort server,
                                std::chrono::milliseconds rto = std::chrono::milliseconds(500), int attempts = 3);

}  // namespace lunvo::transport::hysteria2::realm
