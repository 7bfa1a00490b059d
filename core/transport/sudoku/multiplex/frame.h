#pragma once
// The frame of the Sudoku stream multiplexer, all integers big-endian:
//   type (1 byte) | stream id (4 bytes) | payload length (4 bytes, at most 262144) | payload
// Types: 1 open (the target address; client to server only), 2 data, 3 close (empty), 4 reset
// (a reason text, always followed by a close for the same id). There is no window, no
// keep-alive and no half-close: a stream is open or closed as a whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/base/error.h"

namespace lunvo::transport::sudoku::multiplex {

inline constexpr uint8_t kFrameOpen = 1;
inline constexpr uint8_t kFrameData = 2;
inline constexpr uint8_t kFrameClose = 3;
inline constexpr uint8_t kFrameReset = 4;

inline constexpr size_t kFrameHeaderSize = 9;
inline constexpr size_t kMaxFramePayload = 262144;
// Writers cut stream data into frames of at most this many bytes, so that the frames of other
// streams get their turn on the connection.
inline constexpr size_t kMaxDataFrame = 32768;

struct FrameHeader {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t length = 0;
};

std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& h);

// The header's fields; a length over kMaxFramePayload fails with "invalid mux frame length: %d".
// The type is not judged here: the session reads the payload of any frame before it looks at
// the type.
Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize> b);

// The reason a reset frame carries: its payload without blanks (space, tab, CR, LF) at either
// end, "reset" when nothing is left.
std::string ResetReason(std::span<const std::byte> payload);

}  // namespace lunvo::transport::sudoku::multiplex
