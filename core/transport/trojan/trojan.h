#pragma once
// The wire pieces of the Trojan protocol: the key derived from a password, the request header
// that opens every connection, and UDP datagrams framed over the stream.

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/stream_packet_conn.h"
#include "common/base/netconn.h"

namespace lunvo::transport::trojan {

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;
// Largest payload of one UDP frame; longer datagrams are cut into frames of this size.
inline constexpr size_t kMaxPacketChunk = 8192;
// Scratch a frame read needs for the longest address: type, length, 255 name bytes, port.
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// The 56-character key: SHA-224 of the password in lower-case hexadecimal.
std::string Key(std::string_view password);

// The SOCKS5 address form of addr: type 1 + IPv4 (IPv4-mapped IPv6 included), type 4 + IPv6,
// or type 3 + length + name, then the port big-endian. A name longer than 255 bytes, or an
// address without host, fails.
Result<std::vector<std::byte>> SocksAddr(const Addr& addr);

// key CR LF command address CR LF, in one write.
Task<Result<void>> WriteHeader(NetConn& w, std::string_view key, uint8_t command, std::span<const std::byte> addr);

// Frames payload for addr (SOCKS5 form) in chunks of at most 8192 bytes, one write per frame;
// gives the payload bytes of the frames written (all of them on success).
Task<Result<size_t>> WritePacket(NetConn& w, std::span<const std::byte> addr, std::span<const std::byte> payload);

struct PacketHeadRead {
  Addr from;
  size_t n = 0;       // payload bytes read into the buffer
  size_t remain = 0;  // payload bytes of this frame still in the stream
};
// Reads one frame head and as much payload as fits into buf (which must hold 259 bytes, used
// as scratch for the address). Errors: "read addr error", "parse addr error" (a name),
// "read length error", "packet invalid" (longer than 8192), "read crlf error",
// "read packet error".
Task<Result<PacketHeadRead>> ReadPacket(NetConn& r, std::span<std::byte> buf);

// The datagram view of a Trojan stream after a UDP-associate header.
class PacketConn final : public StreamPacketConn {
public:
  explicit PacketConn(NetConnPtr&& conn);

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  // One datagram in a buffer of its own; a zero-length datagram gives an empty buffer.
  // Frames up to 16384 bytes are accepted here.
  Task<Result<PacketRead>> WaitReadFrom() override;
  NetConn& Stream() { return *conn_; }

private:
  Task<Result<void>> lock();
  void unlock();

  size_t remain_ = 0;  // guarded by mu_
  Addr r_addr_;        // guarded by mu_
  std::unique_ptr<Signal> mu_;  // one-slot channel: readers take turns
};

}  // namespace lunvo::transport::trojan
