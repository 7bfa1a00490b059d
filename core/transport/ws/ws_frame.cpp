/*
 * Turns WebSocket frame headers into bytes and back, keeping no state between calls. A reader
 * takes two bytes, asks HeaderRest how many more belong to the header, and hands exactly that many
 * to DecodeHeader. A writer sizes its buffer with HeaderSize before EncodeHeader fills it.
 */
#include "transport/ws/ws_frame.h"

namespace lunvo::transport::ws {

size_t HeaderSize(uint64_t n, bool masked) {
  // A masked 200-byte payload needs 2 + 2 + 4 = 8 header bytes.
  const size_t base = n < 126 ? 2 : n < 65536 ? 4 : 10;
  return base + (masked ? 4 : 0);
}

size_t EncodeHeader(std::span<std::byte> out, const FrameHeader& h) {
  size_t i = 0;
  out[i++] = std::byte((h.fin ? 0x80 : 0) | (h.opcode & 0x0F));
  const std::byte mask_bit{uint8_t(h.masked ? 0x80 : 0)};
  if (h.length < 126) {
    out[i++] = mask_bit | std::byte(h.length);
  } else if (h.length < 65536) {
    out[i++] = mask_bit | std::byte{126};
    out[i++] = std::byte(h.length >> 8);
    out[i++] = std::byte(h.length);
  } else {
    out[i++] = mask_bit | std::byte{127};
    for (int s = 56; s >= 0; s -= 8) out[i++] = std::byte(h.length >> s);
  }
  if (h.masked) {
    // Lengths go out high byte first but the key low byte first: 0x04030201 leaves as 01 02 03 04.
    for (int s = 0; s < 32; s += 8) out[i++] = std::byte(h.key >> s);
  }
  return i;
}

size_t HeaderRest(std::byte b0, std::byte b1) {
  (void)b0;
  const uint8_t code = uint8_t(b1) & 0x7F;
  const size_t ext = code == 126 ? 2 : code == 127 ? 8 : 0;
  return ext + ((uint8_t(b1) & 0x80) ? 4 : 0);
}

Result<FrameHeader> DecodeHeader(std::span<const std::byte> h, bool expect_masked) {
  // The exact size match keeps every index below in bounds, since HeaderRest derives it from the
  // same length code and mask bit.
  if (h.size() < 2 || h.size() != 2 + HeaderRest(h[0], h[1])) return Fail("websocket: short frame header");
  const uint8_t b0 = uint8_t(h[0]), b1 = uint8_t(h[1]);
  FrameHeader f;
  f.fin = b0 & 0x80;
  f.opcode = b0 & 0x0F;
  f.masked = b1 & 0x80;
  if (b0 & 0x70) return Fail("websocket: reserved bits set");
  const bool control = f.opcode & 0x08;
  if (!(f.opcode <= kOpBinary || (f.opcode >= kOpClose && f.opcode <= kOpPong))) {
    return Failf("websocket: unknown opcode {}", f.opcode);
  }
  if (f.masked != expect_masked) {
    return Fail(expect_masked ? "websocket: unmasked frame from client" : "websocket: masked frame from server");
  }
  const uint8_t code = b1 & 0x7F;
  size_t i = 2;
  if (code < 126) {
    f.length = code;
  } else if (code == 126) {
    f.length = (uint64_t(uint8_t(h[2])) << 8) | uint8_t(h[3]);
    i = 4;
    if (f.length < 126) return Fail("websocket: length not in shortest form");
  } else {
    f.length = 0;
    for (int k = 0; k < 8; ++k) f.length = (f.length << 8) | uint8_t(h[2 + k]);
    i = 10;
    if (f.length >> 63) return Fail("websocket: frame length out of range");
    if (f.length < 65536) return Fail("websocket: length not in shortest form");
  }
  // WebsocketConn::handleControl copies the payload into a fixed array of kMaxControlPayload
  // bytes, so this limit must hold before a control header is returned.
  if (control && (!f.fin || f.length > kMaxControlPayload)) return Fail("websocket: invalid control frame");
  if (f.masked) {
    f.key = 0;
    for (int k = 0; k < 4; ++k) f.key |= uint32_t(uint8_t(h[i + k])) << (8 * k);
  }
  return f;
}

}  // namespace lunvo::transport::ws
