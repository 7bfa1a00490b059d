#include "transport/sudoku/edwards.h"

#include <sodium.h>

#include <algorithm>

#include "common/utils/hex.h"

namespace lunvo::transport::sudoku {

namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The neutral element's encoding (0 times the base point).
constexpr EdPoint kIdentity = {1};

bool sodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

EdPoint baseMul(const std::array<uint8_t, 32>& s) {
  EdPoint out{};
  // libsodium refuses to give the neutral element (a zero scalar); it is still the product.
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), s.data()) != 0) return kIdentity;
  return out;
}

}  // namespace

std::optional<EdPoint> DecodePoint(std::span<const uint8_t> b) {
  if (b.size() != 32 || !sodiumReady()) return std::nullopt;
  if (crypto_core_ed25519_is_valid_point(b.data()) != 1) return std::nullopt;
  EdPoint p;
  std::copy(b.begin(), b.end(), p.begin());
  return p;
}

bool IsCanonicalScalar(std::span<const uint8_t> b) {
  if (b.size() != 32) return false;
  for (int i = 31; i >= 0; --i) {
    if (b[i] != kOrder[i]) return b[i] < kOrder[i];
  }
  return false;  // equal to the order
}

Result<EdPoint> RecoverPublicKey(std::string_view hex_key) {
  auto raw = common::utils::HexDecode(hex_key);
  if (!raw) return Fail(Errorf("invalid hex: %w", raw.error()));
  if (!sodiumReady()) return Fail("libsodium initialisation failed");
  static const Error notCanonical = Error::New("scalar is not canonical");
  const auto& k = *raw;
  std::array<uint8_t, 32> s{};
  if (k.size() == 32) {
    if (!IsCanonicalScalar(k)) return Fail(Errorf("invalid scalar: %w", notCanonical));
    std::copy(k.begin(), k.end(), s.begin());
  } else if (k.size() == 64) {
    const std::span<const uint8_t> r(k.data(), 32), kk(k.data() + 32, 32);
    if (!IsCanonicalScalar(r)) return Fail(Errorf("invalid scalar r: %w", notCanonical));
    if (!IsCanonicalScalar(kk)) return Fail(Errorf("invalid scalar k: %w", notCanonical));
    crypto_core_ed25519_scalar_add(s.data(), r.data(), kk.data());
  } else {
    return Fail("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  }
  return baseMul(s);
}

std::string EncodePoint(const EdPoint& p) { return common::utils::HexEncode(p); }

}  // namespace lunvo::transport::sudoku
