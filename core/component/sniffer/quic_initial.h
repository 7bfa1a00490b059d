#pragma once
// QUIC Initial packets of a client: removal of the Initial protection (RFC 9001: keys from the
// published salts and the destination connection id, AES-128 header protection, AES-128-GCM)
// and reassembly of the CRYPTO stream that carries the ClientHello. Pure functions of the bytes
// given: every length is checked against what is there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/pool/alloc.h"

namespace lunvo::component::sniffer::quic {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;
// The largest CRYPTO offset + length accepted.
inline constexpr size_t kCryptoLimit = 16384;

struct InitialKeys {
  std::array<uint8_t, 32> secret{};  // the client initial secret
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 16> hp{};
};

// The client's Initial keys for a version (1 or draft 29) and destination connection id.
Result<InitialKeys> DeriveClientKeys(uint32_t version, std::span<const uint8_t> dcid);

// AES-128 of one 16-byte block (the header-protection mask source).
Result<std::array<uint8_t, 16>> AesEcbBlock(std::span<const uint8_t, 16> key,
                                            std::span<const uint8_t, 16> block);

// AES-128-GCM open; ciphertext ends with the 16-byte tag. Fails when authentication fails.
Result<std::vector<uint8_t>> AesGcmOpen(std::span<const uint8_t, 16> key,
                                        std::span<const uint8_t, 12> nonce,
                                        std::span<const uint8_t> aad,
                                        std::span<const uint8_t> ciphertext);
// AES-128-GCM seal (for tests and tools): ciphertext followed by the tag.
Result<std::vector<uint8_t>> AesGcmSeal(std::span<const uint8_t, 16> key,
                                        std::span<const uint8_t, 12> nonce,
                                        std::span<const uint8_t> aad,
                                        std::span<const uint8_t> plaintext);

// The CRYPTO stream of the client's Initial packets. Spans are kept merged; two spans join only
// when they touch or overlap, so a gap (even of one byte) keeps the stream incomplete and no
// byte that was never received is ever handed to the parser.
class CryptoStream {
public:
  // Copies data to [offset, offset + size); fails when the end passes kCryptoLimit.
  Result<void> Add(uint64_t offset, std::span<const uint8_t> data);
  // The whole ClientHello when one span covers the stream from 0 and the handshake length in
  // bytes 2-3 (plus the 4-byte header, in 16 bits) equals the stream's length.
  std::optional<std::span<const uint8_t>> Complete() const;
  const std::vector<std::pair<uint64_t, uint64_t>>& Spans() const { return spans_; }
  // Gives the buffer back to the pool.
  void Release();

private:
  pool::Region buffer_;
  size_t len_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> spans_;  // [start, end), sorted, merged
};

enum class PacketVerdict {
  Inspected,  // an Initial packet was decrypted and its CRYPTO frames taken
  Ignored,    // a long-header packet of another type
};

// Inspects the first QUIC packet of a client datagram, adding its CRYPTO frames to stream. An
// error means the flow is not a QUIC client we can read (sniffing ends).
Result<PacketVerdict> ReadInitialPacket(std::span<const uint8_t> datagram, CryptoStream& stream);

}  // namespace lunvo::component::sniffer::quic
