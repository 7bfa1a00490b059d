#pragma once
// RFC 6455 frame headers: pure functions over bytes, no I/O.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/base/error.h"

namespace lunvo::transport::ws {

inline constexpr uint8_t kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8,
                         kOpPing = 0x9, kOpPong = 0xA;
// Room a buffer write reserves in front of its payload: 10 header bytes and a 4-byte mask key.
inline constexpr size_t kWsFrontHeadroom = 14;
// Largest control frame payload (RFC 6455 5.5).
inline constexpr size_t kMaxControlPayload = 125;

struct FrameHeader {
  bool fin = true;
  uint8_t opcode = kOpBinary;
  bool masked = false;
  uint32_t key = 0;  // mask key, first wire octet least significant (as MaskWebSocket takes it)
  uint64_t length = 0;
};

// Header size for a payload of n bytes: 2, 4 or 10, plus 4 when masked.
size_t HeaderSize(uint64_t n, bool masked);
// Writes the header into out (at least HeaderSize bytes); gives the bytes written.
size_t EncodeHeader(std::span<std::byte> out, const FrameHeader& h);

// Bytes of header still needed after seeing the first two: the extended length and the key.
size_t HeaderRest(std::byte b0, std::byte b1);
// Decodes a complete header (2 + HeaderRest bytes) and checks it: no reserved bits (no
// extension is ever negotiated), a known opcode, control frames final and at most 125 bytes,
// a 64-bit length with its top bit clear, lengths in their shortest form, and the mask bit the
// peer's side must use (expect_masked: the peer is a client).
Result<FrameHeader> DecodeHeader(std::span<const std::byte> h, bool expect_masked);

}  // namespace lunvo::transport::ws
