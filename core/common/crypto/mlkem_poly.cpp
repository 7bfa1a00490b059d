#include "common/crypto/mlkem_poly.h"

#include <algorithm>
#include <vector>

#include "common/crypto/sha3.h"

namespace lunvo::common::crypto::mlkem {
namespace {

constexpr uint8_t bitRev7(uint8_t i) {
  uint8_t r = 0;
  for (int b = 0; b < 7; ++b) r |= static_cast<uint8_t>(((i >> b) & 1) << (6 - b));
  return r;
}

constexpr uint16_t powMod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (uint32_t k = 0; k < e; ++k) r = (r * base) % kQ;
  return static_cast<uint16_t>(r);
}

// zeta = 17, the primitive 256th root of unity modulo q. kZetas[i] = 17^BitRev7(i) drives the
// transform; kGammas[i] = 17^(2 BitRev7(i) + 1) the base-case products.
// kShoup[i] = floor(zeta * 2^32 / q) lets a product with a fixed zeta be reduced with one more
// multiplication (Shoup's method), the transform's inner step.
struct Tables {
  std::array<uint16_t, 128> zetas{};
  std::array<uint32_t, 128> shoup{};
  std::array<uint16_t, 128> gammas{};
  constexpr Tables() {
    for (int i = 0; i < 128; ++i) {
      zetas[i] = powMod(17, bitRev7(static_cast<uint8_t>(i)));
      shoup[i] = static_cast<uint32_t>((uint64_t{zetas[i]} << 32) / kQ);
      gammas[i] = powMod(17, 2u * bitRev7(static_cast<uint8_t>(i)) + 1);
    }
  }
};
constexpr Tables kTables;
static_assert(kTables.zetas[1] == 1729 && kTables.gammas[0] == 17 && kTables.gammas[1] == kQ - 17);

constexpr std::size_t kShake128Rate = 168;

// x * w mod q for x < q, given shoup = floor(w * 2^32 / q): the estimate of x * w / q is low by
// at most one, so the remainder is below 2q before the final subtraction.
inline uint16_t mulShoup(uint16_t x, uint16_t w, uint32_t shoup) {
  const uint32_t estimate = static_cast<uint32_t>((uint64_t{x} * shoup) >> 32);
  return CondSubQ(uint32_t{x} * w - estimate * kQ);
}
inline uint16_t mulZeta(uint16_t x, int k) { return mulShoup(x, kTables.zetas[k], kTables.shoup[k]); }

constexpr uint16_t kInverse128 = 3303;  // 128^-1 mod q
constexpr uint32_t kInverse128Shoup = static_cast<uint32_t>((uint64_t{kInverse128} << 32) / kQ);

}  // namespace

void Ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = mulZeta(f[j + len], k);
        f[j + len] = FieldSub(f[j], t);
        f[j] = FieldAdd(f[j], t);
      }
      ++k;
    }
  }
}

void InverseNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = FieldAdd(t, f[j + len]);
        f[j + len] = mulZeta(FieldSub(f[j + len], t), k);
      }
      --k;
    }
  }
  for (uint16_t& c : f) c = mulShoup(c, kInverse128, kInverse128Shoup);
}

void MultiplyAdd(WidePoly& wide, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    wide[2 * i] += a0 * b0 + FieldMul(Reduce(a1 * b1), kTables.gammas[i]);
    wide[2 * i + 1] += a0 * b1 + a1 * b0;
  }
}

void AddReduced(Poly& acc, const WidePoly& wide) {
  for (int i = 0; i < kN; ++i) acc[i] = FieldAdd(acc[i], Reduce(wide[i]));
}

void MultiplyAccumulate(Poly& acc, const Poly& f, const Poly& g) {
  WidePoly wide{};
  MultiplyAdd(wide, f, g);
  AddReduced(acc, wide);
}

void Add(Poly& acc, const Poly& f) {
  for (int i = 0; i < kN; ++i) acc[i] = FieldAdd(acc[i], f[i]);
}

void SampleNtt(Poly& out, std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, std::size_t first_blocks) {
  const uint8_t idx[2] = {j, i};
  // Three blocks hold 336 candidates, of which about 273 are accepted; fewer than the 256
  // needed happens for under 1% of entries. Then the stream is drawn again, longer: SHAKE's
  // output only grows at the end, so the bytes already used stay the same. (A fourth block
  // in every draw would cost more than the rare second draw.) The matrix is public, so the
  // time this takes gives nothing away.
  std::array<uint8_t, 3 * kShake128Rate> first;
  std::vector<uint8_t> longer;
  std::span<uint8_t> buf(first.data(), std::min<std::size_t>(first_blocks, 3) * kShake128Rate);
  Shake128({rho, idx}, buf);
  std::size_t pos = 0;
  int n = 0;
  while (n < kN) {
    if (pos + 3 > buf.size()) {
      longer.resize(buf.size() + 3 * kShake128Rate);
      Shake128({rho, idx}, longer);
      buf = longer;
    }
    const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) out[n++] = d1;
    if (d2 < kQ && n < kN) out[n++] = d2;
  }
}

void SampleCbd2(Poly& out, std::span<const uint8_t, 32> sigma, uint8_t n) {
  std::array<uint8_t, 128> b;
  const uint8_t nb[1] = {n};
  Shake256({sigma, nb}, b);
  for (int i = 0; i < 128; ++i) {
    for (int half = 0; half < 2; ++half) {
      const uint8_t bits = static_cast<uint8_t>(b[i] >> (4 * half));
      const uint32_t x = (bits & 1u) + ((bits >> 1) & 1u);
      const uint32_t y = ((bits >> 2) & 1u) + ((bits >> 3) & 1u);
      out[2 * i + half] = CondSubQ(x + kQ - y);
    }
  }
}

void ByteEncode(std::span<uint8_t> out, const Poly& f, int d) {
  uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void ByteDecode(Poly& f, std::span<const uint8_t> in, int d) {
  const uint32_t mask = (1u << d) - 1;
  uint32_t acc = 0;
  int bits = 0;
  std::size_t pos = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{in[pos++]} << bits;
      bits += 8;
    }
    const uint32_t v = acc & mask;
    acc >>= d;
    bits -= d;
    f[i] = d == 12 ? Reduce(v) : static_cast<uint16_t>(v);
  }
}

}  // namespace lunvo::common::crypto::mlkem
