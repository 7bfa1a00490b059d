/*
 * Derives Ed25519 public points from hexadecimal private keys and brings point encodings into
 * canonical form. RecoverPublicKey checks every scalar against the group order, adds the halves of
 * a split key and multiplies the result by the base point with libsodium, which has to be
 * initialised first. DecodePoint works separately with OpenSSL numbers and needs x only to learn
 * whether the point exists. Scalars and coordinates are 32 bytes, little-endian.
 */
#include "transport/sudoku/edwards.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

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
  // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure. The static
  // runs it once, even with several threads, and keeps the outcome.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The scalar is used without clamping, as clamping would alter bits and the product would no
// longer match r + k. If r + k equals the group order, the sum is 0 and the neutral element is
// returned.
EdPoint baseMul(const std::array<uint8_t, 32>& s) {
  EdPoint out{};
  // libsodium refuses to give the neutral element (a zero scalar); it is still the product.
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), s.data()) != 0) return kIdentity;
  return out;
}

}  // namespace

std::optional<EdPoint> DecodePoint(std::span<const uint8_t> b) {
  if (b.size() != 32) return std::nullopt;
  using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto bn = [] { return BnPtr(BN_new(), &BN_free); };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BnPtr p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), xx = bn(), t = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !xx || !t) return std::nullopt;
  // p = 2^255 - 19; d = -121665 / 121666.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return std::nullopt;
  BN_set_word(t.get(), 121665);
  // Stores -121665 as p - 121665, which keeps the number positive.
  BN_sub(t.get(), p.get(), t.get());
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());

  std::array<uint8_t, 32> yb;
  std::copy(b.begin(), b.end(), yb.begin());
  const bool sign = (yb[31] & 0x80) != 0;
  yb[31] &= 0x7f;
  BN_lebin2bn(yb.data(), 32, y.get());
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());  // a y of p or more stands for y - p
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  // The divisor cannot be zero for any y: -1 is a square modulo p and d is not, so d y^2 = -1 has
  // no solution.
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return std::nullopt;
  BN_mod_mul(xx.get(), u.get(), t.get(), p.get(), ctx.get());
  // Bytes that encode p + 1 show the zero case: y reduces to 1, y^2 - 1 is 0, so x is 0 and the
  // output is the neutral element, whatever the input's sign bit.
  bool xZero = BN_is_zero(xx.get());
  if (!xZero) {
    // Either root will do, since only its existence matters and the sign comes from the input.
    BnPtr x(BN_mod_sqrt(nullptr, xx.get(), p.get(), ctx.get()), &BN_free);
    ERR_clear_error();  // a non-square leaves its reason queued
    if (!x) return std::nullopt;
    xZero = BN_is_zero(x.get());
  }
  EdPoint out{};
  if (BN_bn2lebinpad(y.get(), out.data(), 32) != 32) return std::nullopt;
  // The sign bit picks x or -x; for x = 0 both are 0, whose sign bit is clear.
  if (sign && !xZero) out[31] |= 0x80;
  return out;
}

bool IsCanonicalScalar(std::span<const uint8_t> b) {
  if (b.size() != 32) return false;
  // Starts at the most significant byte, and the first difference decides. A top byte of 0x0f is
  // below the order's 0x10 and passes; 0x10 followed by 0x01 is above it and fails. Zero passes.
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
    // Adds modulo the group order, so the sum of two canonical halves is canonical again.
    crypto_core_ed25519_scalar_add(s.data(), r.data(), kk.data());
  } else {
    return Fail("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  }
  return baseMul(s);
}

std::string EncodePoint(const EdPoint& p) { return common::utils::HexEncode(p); }

}  // namespace lunvo::transport::sudoku
