#pragma once
// The RFC 8439 ChaCha-Poly1305 construction with a chosen number of ChaCha rounds. No library
// offers the reduced-round ChaCha8 variant some Shadowsocks methods name, so its core is
// written here; Poly1305 comes from libsodium. With 20 rounds it is RFC 8439's AEAD exactly,
// which is how its tests check it against OpenSSL.

#include <cstdint>
#include <span>

#include "transport/shadowsocks/shadowaead/cipher.h"

namespace lunvo::transport::shadowsocks::shadowaead {

// XORs the ChaCha keystream (12-byte nonce, 32-bit block counter from counter) into data.
void ChachaXor(int rounds, std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce, uint32_t counter,
               std::span<std::byte> data);

// A keyed AEAD of the construction (12-byte nonce, 16-byte tag).
AeadPtr NewChachaPoly(int rounds, std::span<const uint8_t> key);

}  // namespace lunvo::transport::shadowsocks::shadowaead
