/*
 * Converts frame headers between their seven wire bytes and the Header struct, and appends whole
 * frames to a caller's buffer.
 */
#include "transport/anytls/session/frame.h"

#include <algorithm>
#include <cassert>

namespace lunvo::transport::anytls::session {

Header ParseHeader(std::span<const std::byte, kHeaderSize> b) {
  auto u = [&](size_t i) { return uint32_t(uint8_t(b[i])); };
  // The bytes 2, 0, 0, 1, 44, 0, 5 give command 2, stream 300 (1 * 256 + 44) and length 5.
  return Header{uint8_t(b[0]), u(1) << 24 | u(2) << 16 | u(3) << 8 | u(4), uint16_t(u(5) << 8 | u(6))};
}

std::array<std::byte, kHeaderSize> EncodeHeader(const Header& h) {
  return {std::byte(h.Cmd),
          std::byte(h.StreamID >> 24),
          std::byte(h.StreamID >> 16),
          std::byte(h.StreamID >> 8),
          std::byte(h.StreamID),
          std::byte(h.Length >> 8),
          std::byte(h.Length)};
}

void AppendFrame(std::vector<std::byte>& out, uint8_t cmd, uint32_t sid, std::span<const std::byte> data) {
  // The length field has 16 bits: 65536 bytes would be announced as 0, and the peer would read the
  // data as further frames.
  assert(data.size() <= kMaxFrameData);
  const auto h = EncodeHeader({cmd, sid, uint16_t(data.size())});
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), data.begin(), data.end());
}

void AppendPadding(std::vector<std::byte>& out, size_t n) {
  n = std::min(n, kMaxFrameData);
  const auto h = EncodeHeader({cmdPadding, 0, uint16_t(n)});
  out.insert(out.end(), h.begin(), h.end());
  out.resize(out.size() + n, std::byte{0});
}

}  // namespace lunvo::transport::anytls::session
