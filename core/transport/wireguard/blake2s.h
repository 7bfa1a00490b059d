#pragma once
// BLAKE2s (RFC 7693) and the keyed forms WireGuard builds on: HASH, MAC (keyed, 16 bytes),
// HMAC-BLAKE2s and the KDF chain of its handshake.

#include <array>
#include <cstdint>
#include <span>

namespace lunvo::transport::wireguard {

using Bytes32 = std::array<uint8_t, 32>;
using Bytes16 = std::array<uint8_t, 16>;

class Blake2s {
public:
  // out_len 1..32; key up to 32 bytes (empty: unkeyed).
  explicit Blake2s(std::size_t out_len = 32, std::span<const uint8_t> key = {});
  void Update(std::span<const uint8_t> data);
  // Writes out_len bytes.
  void Final(uint8_t* out);

private:
  void compress(bool last);
  uint32_t h_[8];
  uint32_t t_[2] = {0, 0};
  uint8_t buf_[64];
  std::size_t buf_len_ = 0;
  std::size_t out_len_;
};

Bytes32 Hash(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
Bytes16 Mac(std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes32 Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data);

// KDF_n of the handshake: n outputs chained from HMAC(key, input).
void Kdf(std::span<const uint8_t> key, std::span<const uint8_t> input, Bytes32* t1, Bytes32* t2 = nullptr,
         Bytes32* t3 = nullptr);

}  // namespace lunvo::transport::wireguard
