#pragma once
// HKDF with SHA-256 (RFC 5869), the two halves kept apart as HPKE and TLS 1.3 use them.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/base/error.h"

namespace lunvo::common::crypto {

inline constexpr std::size_t kSha256Size = 32;

// Extract(salt, ikm) = HMAC-SHA256(salt, ikm); an empty salt means 32 zero bytes.
std::array<uint8_t, kSha256Size> HkdfSha256Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// Expand(prk, info, length); fails only when length exceeds 255 * 32 bytes.
[[nodiscard]] Result<std::vector<uint8_t>> HkdfSha256Expand(std::span<const uint8_t> prk,
                                                            std::span<const uint8_t> info, std::size_t length);

}  // namespace lunvo::common::crypto
