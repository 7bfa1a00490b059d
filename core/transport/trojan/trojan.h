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

#include "common/base/async_lock.h"
#include "common/base/stream_packet_conn.h"
#include "common/base/netconn.h"
#include "common/buf/buffer.h"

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
// Reads one frame head and as much payload as fits into buf (which must hold 259 bytes, as a
// frame with the longest address needs). Errors: "read addr error", "parse addr error" (a name:
// given once the whole frame is read, so the stream stays in step), "read length error",
// "packet invalid" (longer than 8192), "read crlf error", "read packet error".
Task<Result<PacketHeadRead>> ReadPacket(NetConn& r, std::span<std::byte> buf);

// The head of a UDP frame (address, length, CR LF) as far as it has been read.
struct FrameHead {
  std::array<std::byte, kMaxAddrLen + 4> bytes{};
  size_t got = 0;
};

// The datagram view of a Trojan stream after a UDP-associate header.
class PacketConn final : public StreamPacketConn {
public:
  explicit PacketConn(NetConnPtr&& conn);

  // Both readers read a frame with a name address whole before refusing it ("parse addr
  // error"), and a read that fails inside a frame (a time-out, a cancellation) keeps its place
  // in it for the next call. A stream is read with one of the two: each keeps its own place in
  // a datagram's payload.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  // One datagram in a buffer of its own; a zero-length datagram gives an empty buffer.
  // Frames up to 16384 bytes are accepted here.
  Task<Result<PacketRead>> WaitReadFrom() override;
  NetConn& Stream() { return *conn_; }

private:
  Task<Result<void>> lock();
  void unlock();
  // Passes over the rest of a frame with a name address; true when such a frame ended here
  // and is still to be reported.
  Task<Result<bool>> passNameFrame();
  // Takes the frame whose head was just read, with a name address and length payload bytes,
  // as one to pass over, and passes over what has come of it.
  Task<Result<void>> refuseNameFrame(size_t length);

  // The reading position is kept across calls, so a read that times out or is cancelled (and so
  // moves no byte) leaves the next call in step with the frames.
  FrameHead head_;                  // guarded by mu_; the next frame's head, taken once whole
  size_t skip_ = 0;                 // guarded by mu_; payload of a name frame still to pass over
  bool name_frame_ = false;         // guarded by mu_; that frame's "parse addr error" is still due
  std::vector<std::byte> held_;     // guarded by mu_; ReadFrom: payload taken before a read failed
  buf::Buffer wait_buf_;            // guarded by mu_; WaitReadFrom: the datagram being read
  size_t wait_got_ = 0;             // guarded by mu_; its bytes read so far
  size_t remain_ = 0;  // guarded by mu_; ReadFrom: payload still to hand out (held_ first)
  Addr r_addr_;        // guarded by mu_
  std::unique_ptr<AsyncMutex> mu_;  // readers take turns
};

}  // namespace lunvo::transport::trojan
