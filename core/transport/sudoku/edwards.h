#pragma once
// Edwards25519 key functions of the Sudoku key seed: a private key (one scalar, or a split key
// of two scalars that add up to it) turned into its public point, and points in their standard
// 32-byte encoding. The scalar arithmetic and the base-point product are libsodium's; point
// decoding solves the curve equation with OpenSSL's big numbers, as libsodium's own point check
// also refuses points outside the prime-order subgroup.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace lunvo::transport::sudoku {

// A group element in its standard encoding (y with the sign of x in the top bit).
using EdPoint = std::array<uint8_t, 32>;

// The canonical encoding of the point the 32 bytes encode: any point on the curve, its y
// possibly not reduced (y >= p), small-order points included; x = 0 drops the sign bit. None
// when no point has that y.
std::optional<EdPoint> DecodePoint(std::span<const uint8_t> b);
// True when the 32 bytes are a little-endian scalar below the group order.
bool IsCanonicalScalar(std::span<const uint8_t> b);

// The hexadecimal private key (32 bytes: s; 64 bytes: r then k) times the base point:
// s·B, or (r + k mod the group order)·B.
Result<EdPoint> RecoverPublicKey(std::string_view hex_key);
// The point's encoding as 64 lower-case hexadecimal characters.
std::string EncodePoint(const EdPoint& p);

}  // namespace lunvo::transport::sudoku
