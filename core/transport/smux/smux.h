#pragma once
// A stream multiplexer over one reliable byte stream, wire-compatible with the smux protocol
// versions 1 and 2. Every frame is an 8-byte header (version, command, payload length as 16-bit
// little-endian, stream id as 32-bit little-endian) and its payload:
//   SYN opens a stream, FIN ends it, PSH carries data, NOP keeps the session alive, and (version
//   2 only) UPD carries the receiver's consumed byte count and window, both 32-bit little-endian.
// Version 1 has no per-stream flow control: the session stops reading its carrier while its
// receive buffer is full. Version 2 senders keep their unacknowledged bytes within the peer's
// window. Frames from the peer are outside input: a wrong version, an unknown command, a control
// frame with a payload or a short UPD end the session with an error.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::transport::smux {

struct Config {
  int Version = 1;
  bool KeepAliveDisabled = false;
  std::chrono::milliseconds KeepAliveInterval = std::chrono::seconds(10);
  std::chrono::milliseconds KeepAliveTimeout = std::chrono::seconds(30);
  int MaxFrameSize = 32768;
  int MaxReceiveBuffer = 4194304;
  int MaxStreamBuffer = 65536;
};

// The settings' checks, with the multiplexer's own messages ("unsupported protocol version",
// "keep-alive interval must be positive", ...).
Result<void> VerifyConfig(const Config& config);

enum Cmd : uint8_t { kSYN = 0, kFIN = 1, kPSH = 2, kNOP = 3, kUPD = 4 };
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kUpdSize = 8;

struct Frame {
  uint8_t Version = 1;
  uint8_t Cmd = kNOP;
  uint32_t StreamID = 0;
  std::vector<std::byte> Data;
};

// Header and payload as they go on the wire; the payload must fit in 16 bits.
std::vector<std::byte> EncodeFrame(uint8_t version, uint8_t cmd, uint32_t sid, std::span<const std::byte> data);

// Splits a byte stream into frames of one protocol version. Feed gives every frame completed by
// the new bytes; a malformed header is an error after which the decoder accepts nothing more.
class FrameDecoder {
public:
  explicit FrameDecoder(int version) : version_(uint8_t(version)) {}
  Result<void> Feed(std::span<const std::byte> bytes, std::vector<Frame>& out);
  // Bytes held for a frame not yet complete.
  size_t Pending() const { return partial_.size(); }

private:
  uint8_t version_;
  std::vector<std::byte> partial_;
  std::optional<Error> failed_;
};

class Session;
using SessionPtr = std::shared_ptr<Session>;

// A session over conn (owned from here on). Client sessions number their streams with odd ids,
// server sessions with even ones. The configuration is checked first; on failure conn is closed.
Result<SessionPtr> Client(NetConnPtr conn, const Config& config);
Result<SessionPtr> Server(NetConnPtr conn, const Config& config);

class Session : public std::enable_shared_from_this<Session> {
public:
  ~Session();

  // A new stream (its SYN sent). Streams have working read deadlines; closing one sends FIN.
  Task<Result<NetConnPtr>> OpenStream();
  // The next stream the peer opened.
  Task<Result<NetConnPtr>> AcceptStream();
  // Closes the carrier and ends every stream; idempotent and safe from any thread.
  Result<void> Close();
  // Closed by Close, by a carrier error, a protocol error or a keep-alive time-out.
  bool IsClosed() const;
  size_t NumStreams() const;
  // Received bytes that no stream has read yet (what the receive buffer holds).
  int64_t Buffered() const;
  Addr LocalAddr() const;
  Addr RemoteAddr() const;

  struct State;

private:
  friend Result<SessionPtr> newSession(NetConnPtr conn, const Config& config, bool client);
  explicit Session(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace lunvo::transport::smux
