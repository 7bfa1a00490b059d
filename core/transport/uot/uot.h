#pragma once
// UDP over TCP: datagrams framed over one stream to a server that relays them. The stream is
// opened to a reserved destination name that tells the server what follows:
//   version 1 "sp.udp-over-tcp.arpa": packets at once;
//   version 2 "sp.v2.udp-over-tcp.arpa": a request (connect flag, destination as a SOCKS
//   address) and then packets.
// A packet is [address] [length, 2 bytes big-endian] [payload]; the address (absent in connect
// mode) is a family byte (0 IPv4, 1 IPv6, 2 domain with a length byte), the address bytes and
// the port, big-endian. What the server sends is outside input: families and lengths are
// checked, and a malformed packet ends the stream with an error.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/async_lock.h"
#include "common/base/stream_packet_conn.h"
#include "common/base/channel.h"
#include "common/base/netconn.h"

namespace lunvo::transport::uot {

inline constexpr uint8_t kVersion = 2;
inline constexpr uint8_t kLegacyVersion = 1;
inline constexpr std::string_view kMagicAddress = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kLegacyMagicAddress = "sp.udp-over-tcp.arpa";

// The reserved name a stream of this version is opened to (0 means the current version; any
// other unknown value the legacy one).
std::string_view RequestDestination(uint8_t version);

// The packet address form: family byte, address, port. Errors for an address without a host
// or a domain name longer than 255 bytes.
Result<std::vector<uint8_t>> AppendAddr(std::vector<uint8_t> out, const Addr& addr);
// Decodes one packet address at the head of p; gives it (network "udp") and the bytes used.
// An unknown family, a short input or an empty name is an error.
Result<std::pair<Addr, size_t>> ParseAddr(std::span<const std::byte> p);

// One whole packet frame: address (unless connect mode), length, payload. A payload above
// 65535 bytes is an error.
Result<std::vector<uint8_t>> EncodePacket(const Addr* to, std::span<const std::byte> payload);

// The version-2 request: connect flag, destination as a SOCKS address (1 IPv4, 3 domain, 4 IPv6).
struct Request {
  bool IsConnect = false;
  Addr Destination;
};
Result<std::vector<uint8_t>> EncodeRequest(const Request& request);
// The server's reading of a version-2 request: connect flag, then type 1 with 4 bytes, 3 with a
// length byte (1 to 255) and the name, or 4 with 16 bytes, then the port. Any other type or an
// empty name fails; nothing past the request is read.
Task<Result<Request>> ReadRequest(NetConn& conn);

// The datagram view of a UDP-over-TCP stream. With a request (version 2) it is written in front
// of the first packet; without one (version 1) packets go out bare. In connect mode packets carry
// no address and every read reports the request's destination.
class PacketConn final : public StreamPacketConn {
public:
  PacketConn(NetConnPtr&& conn, std::optional<Request> request);
  // The server's view of a stream whose request (if any) was read already: in connect mode
  // reads report the request's destination and replies go out without address; nothing is
  // written ahead of the first reply.
  static std::unique_ptr<PacketConn> Server(NetConnPtr&& conn, std::optional<Request> request);

  // A datagram longer than buf is cut to buf's size; the rest is dropped.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;

private:
  bool connect_ = false;
  Addr destination_;
  std::vector<uint8_t> pendingRequest_;  // guarded by writeMu_
  std::optional<Error> requestError_;
  std::unique_ptr<AsyncMutex> readMu_;  // readers, writers take turns
  std::unique_ptr<AsyncMutex> writeMu_;
};

}  // namespace lunvo::transport::uot
