#pragma once
// AnyTLS frames: command (1 byte), stream id (4 bytes, big-endian), data length (2 bytes,
// big-endian), data. Every byte of a session after the client's preamble belongs to a frame,
// so one frame's data is at most 65,535 bytes: longer payloads are split by the writers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lunvo::transport::anytls::session {

enum Command : uint8_t {
  cmdPadding = 0,         // zero bytes, ignored
  cmdOpen = 1,            // client opens a stream
  cmdData = 2,            // stream bytes
  cmdClose = 3,           // a stream closed
  cmdSettings = 4,        // client settings, once at session start
  cmdAlert = 5,           // server: a text, then the session ends
  cmdPaddingUpdate = 6,   // server: its padding scheme
  cmdOpenAck = 7,         // server (version 2): empty on success, else the error's text
  cmdHeartbeat = 8,       // either side; answered with cmdHeartbeatAck on the same id
  cmdHeartbeatAck = 9,
  cmdServerSettings = 10, // server (version 2)
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFrameData = 65535;

struct Header {
  uint8_t Cmd = 0;
  uint32_t StreamID = 0;
  uint16_t Length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

Header ParseHeader(std::span<const std::byte, kHeaderSize> b);
std::array<std::byte, kHeaderSize> EncodeHeader(const Header& h);

// Appends one frame to out. data must fit one frame (at most kMaxFrameData bytes).
void AppendFrame(std::vector<std::byte>& out, uint8_t cmd, uint32_t sid, std::span<const std::byte> data);
// Appends a padding frame of n zero bytes, n clamped to kMaxFrameData.
void AppendPadding(std::vector<std::byte>& out, size_t n);

}  // namespace lunvo::transport::anytls::session
