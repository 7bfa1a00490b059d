#pragma once
// XUDP: UDP datagrams as multiplexing frames over one stream (a VMess or VLESS stream opened
// with the mux command). Every frame has a 2-byte big-endian metadata length, the metadata
// (session id, status, option bits, then for UDP the network byte and the address, port
// first), and, when the option says so, a 2-byte data length and the data. The first frame
// opens the session ("new") and carries the 8-byte global id after the address; the next ones
// ("keep") carry each datagram's own destination. Servers answer with "keep" frames that may
// name the datagram's source; a server that does not (plain multiplexing) leaves the session's
// destination as the source.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"
#include "common/base/stream_packet_conn.h"

namespace lunvo::transport::vmess {

using GlobalID = std::array<uint8_t, 8>;

inline constexpr uint8_t kMuxStatusNew = 1, kMuxStatusKeep = 2, kMuxStatusEnd = 3, kMuxStatusKeepAlive = 4;
inline constexpr uint8_t kMuxOptionData = 0x01, kMuxOptionError = 0x02;
inline constexpr uint8_t kMuxNetworkTCP = 1, kMuxNetworkUDP = 2;

// The address as multiplexing frames write it: port (2 bytes), type (1 IPv4, 2 name, 3 IPv6),
// then 4 bytes, a length byte and the name, or 16 bytes. A name over 255 bytes or an address
// without host fails.
Result<std::vector<uint8_t>> EncodeMuxAddr(const Addr& a);
// Reads that form from the front of b; gives the address and the bytes it took.
Result<std::pair<Addr, size_t>> DecodeMuxAddr(std::span<const uint8_t> b);

// One whole frame carrying payload: "new" with the global id when first, else "keep"; both
// name dst. A payload over 65535 bytes fails.
Result<std::vector<std::byte>> EncodeXudpFrame(bool first, const Addr& dst, const GlobalID& id,
                                               std::span<const std::byte> payload);

struct FrameMeta {
  uint16_t session = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  std::optional<Addr> addr;  // set when a UDP frame names its address
};
// Parses a frame's metadata (without its length prefix); bounds are checked.
Result<FrameMeta> ParseFrameMeta(std::span<const uint8_t> meta);

// The global id of a UDP flow from source (its "ip:port" text): a keyed 64-bit hash under a
// key drawn once per process, so the server can match the flow again after a reconnect
// without learning the address.
GlobalID XudpGlobalID(std::string_view source);

// Datagrams over a stream opened with the mux command. One reader and one writer at a time
// (callers that write from several tasks serialise the writes).
class XudpPacketConn final : public StreamPacketConn {
public:
  XudpPacketConn(NetConnPtr&& stream, Addr dst, GlobalID id);

  // A datagram longer than buf is read and dropped, and the call fails with "short buffer".
  // Keep-alive frames and frames of other sessions are skipped; the server's end of the
  // session reads as EOF.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;

private:
  Addr dst_;
  GlobalID id_;
  bool opened_ = false;  // writer side only
};

}  // namespace lunvo::transport::vmess
