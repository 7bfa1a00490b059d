/*
 * Converts multiplexer frame headers to and from their nine bytes and cleans up the reason text of
 * a reset.
 */
#include "transport/sudoku/multiplex/frame.h"

#include <string_view>

namespace lunvo::transport::sudoku::multiplex {

std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& h) {
  // The casts keep the low byte of each shift, so id 0x01020304 goes out as 01 02 03 04.
  return {h.type,
          static_cast<uint8_t>(h.id >> 24),
          static_cast<uint8_t>(h.id >> 16),
          static_cast<uint8_t>(h.id >> 8),
          static_cast<uint8_t>(h.id),
          static_cast<uint8_t>(h.length >> 24),
          static_cast<uint8_t>(h.length >> 16),
          static_cast<uint8_t>(h.length >> 8),
          static_cast<uint8_t>(h.length)};
}

Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t, kFrameHeaderSize> b) {
  auto be32 = [](const uint8_t* p) {
    // Each byte is widened to unsigned 32 bits first; shifting a promoted int by 24 could reach
    // its sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  };
  FrameHeader h{b[0], be32(&b[1]), be32(&b[5])};
  // Checked here because the read loop allocates its payload buffer from this length; exactly
  // 262144 still passes.
  if (h.length > kMaxFramePayload) return Failf("invalid mux frame length: {}", h.length);
  return h;
}

std::string ResetReason(std::span<const std::byte> payload) {
  std::string_view s(reinterpret_cast<const char*>(payload.data()), payload.size());
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "reset";
  s = s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
  return std::string(s);
}

}  // namespace lunvo::transport::sudoku::multiplex
