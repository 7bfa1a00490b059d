#pragma once
// X25519 (RFC 7748) over OpenSSL, on raw 32-byte keys as TLS and HPKE carry them.

#include <array>
#include <cstdint>
#include <span>

#include "common/base/error.h"

namespace lunvo::common::crypto::x25519 {

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<uint8_t, kKeySize>;

// A fresh private key from the system's random source.
[[nodiscard]] Result<Key> GeneratePrivateKey();
[[nodiscard]] Result<Key> PublicKey(const Key& private_key);
// The shared secret with a peer's public key. Fails on a public key that is not 32 bytes and
// on an all-zero result (a low-order peer key), which RFC 8446 and RFC 9180 both require a
// receiver to refuse; those failures wrap ErrInvalidPublicKey().
[[nodiscard]] Result<Key> SharedSecret(const Key& private_key, std::span<const uint8_t> peer_public);

// The sentinel of a peer key that cannot be used (TLS: illegal_parameter).
const Error& ErrInvalidPublicKey();

}  // namespace lunvo::common::crypto::x25519
