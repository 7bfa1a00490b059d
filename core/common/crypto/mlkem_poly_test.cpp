#include "common/crypto/mlkem_poly.h"

#include <random>

#include <gtest/gtest.h>

namespace lunvo::common::crypto::mlkem {
namespace {

Poly randomPoly(std::mt19937& rng) {
  std::uniform_int_distribution<int> coef(0, kQ - 1);
  Poly p;
  for (uint16_t& c : p) c = static_cast<uint16_t>(coef(rng));
  return p;
}

// Compression by multiplication must equal the exact rounding of 2^d x / q for every x, and
// decompression the rounding of q y / 2^d (halves rounded up), for every width ML-KEM uses
// and the widest the shift trick claims.
TEST(MlKemPoly, CompressionIsExactRounding) {
  for (int d : {1, 4, 5, 10, 11}) {
    for (uint32_t x = 0; x < kQ; ++x) {
      // round(a / b) with a, b > 0 is floor((2a + b) / 2b).
      const uint64_t a = uint64_t{x} << d;
      const uint32_t want = static_cast<uint32_t>((2 * a + kQ) / (2 * kQ)) % (1u << d);
      ASSERT_EQ(Compress(static_cast<uint16_t>(x), d), want) << "d=" << d << " x=" << x;
    }
    for (uint32_t y = 0; y < (1u << d); ++y) {
      const uint64_t a = uint64_t{y} * kQ;
      const uint32_t want = static_cast<uint32_t>((2 * a + (1u << d)) / (2u << d));
      ASSERT_EQ(Decompress(static_cast<uint16_t>(y), d), want) << "d=" << d << " y=" << y;
    }
  }
}

TEST(MlKemPoly, ReductionMatchesModulo) {
  std::mt19937 rng(7);
  std::vector<uint32_t> inputs = {0, 1, kQ - 1, kQ, kQ + 1, 2 * kQ - 1, 2 * kQ, (kQ - 1) * (kQ - 1),
                                  0xffffffffu, 0xfffffffeu, 0x80000000u};
  for (int i = 0; i < 100000; ++i) inputs.push_back(static_cast<uint32_t>(rng()));
  for (uint32_t a : inputs) ASSERT_EQ(Reduce(a), a % kQ) << a;
  for (uint32_t r = 0; r < 2 * kQ; ++r) ASSERT_EQ(CondSubQ(r), r % kQ) << r;
}

TEST(MlKemPoly, InverseTransformUndoesTransform) {
  std::mt19937 rng(1);
  for (int round = 0; round < 20; ++round) {
    const Poly p = randomPoly(rng);
    Poly t = p;
    Ntt(t);
    EXPECT_NE(t, p);
    InverseNtt(t);
    ASSERT_EQ(t, p);
  }
}

// The transform's product must be multiplication in Z_q[X]/(X^256 + 1), computed here by the
// schoolbook method: a wrong zeta or gamma table cannot pass.
TEST(MlKemPoly, TransformedProductIsNegacyclicProduct) {
  std::mt19937 rng(2);
  for (int round = 0; round < 10; ++round) {
    const Poly f = randomPoly(rng), g = randomPoly(rng), start = randomPoly(rng);
    std::array<int64_t, kN> want{};
    for (int i = 0; i < kN; ++i) {
      for (int j = 0; j < kN; ++j) {
        const int64_t prod = int64_t{f[i]} * g[j];
        if (i + j < kN) want[i + j] += prod; else want[i + j - kN] -= prod;
      }
    }
    Poly ft = f, gt = g, acc{};
    Ntt(ft);
    Ntt(gt);
    MultiplyAccumulate(acc, ft, gt);
    InverseNtt(acc);
    Add(acc, start);
    for (int i = 0; i < kN; ++i) {
      const int64_t w = ((want[i] + start[i]) % kQ + kQ) % kQ;
      ASSERT_EQ(acc[i], w) << "coefficient " << i;
    }
  }
}

// A sum of products reduced once equals the products accumulated one by one, also for the
// largest coefficients, where an overflow of the wide sum would show.
TEST(MlKemPoly, WideSumEqualsStepwiseSum) {
  std::mt19937 rng(4);
  Poly top;
  top.fill(kQ - 1);
  std::vector<Poly> fs = {top, randomPoly(rng), randomPoly(rng), top};
  std::vector<Poly> gs = {top, randomPoly(rng), top, randomPoly(rng)};
  const Poly start = randomPoly(rng);
  Poly stepwise = start, once = start;
  WidePoly wide{};
  for (std::size_t k = 0; k < fs.size(); ++k) {
    MultiplyAccumulate(stepwise, fs[k], gs[k]);
    MultiplyAdd(wide, fs[k], gs[k]);
  }
  AddReduced(once, wide);
  EXPECT_EQ(once, stepwise);
}

TEST(MlKemPoly, ByteCodecRoundTripsEveryWidth) {
  std::mt19937 rng(3);
  for (int d : {1, 4, 10, 12}) {
    Poly p;
    for (uint16_t& c : p) c = static_cast<uint16_t>(rng() % (d == 12 ? kQ : (1u << d)));
    std::vector<uint8_t> bytes(32 * static_cast<std::size_t>(d));
    ByteEncode(bytes, p, d);
    Poly back{};
    ByteDecode(back, bytes, d);
    EXPECT_EQ(back, p) << "d=" << d;
  }
  // Bits are packed from the least significant end: 1 then 2 at d = 4 is the byte 0x21.
  Poly p{};
  p[0] = 1;
  p[1] = 2;
  std::vector<uint8_t> bytes(128);
  ByteEncode(bytes, p, 4);
  EXPECT_EQ(bytes[0], 0x21);
  // A 12-bit value of q or more decodes reduced.
  std::vector<uint8_t> big(384, 0);
  big[0] = 0xff;
  big[1] = 0x0f;  // 4095
  ByteDecode(p, big, 12);
  EXPECT_EQ(p[0], 4095 % kQ);
}

// The longer draw taken when the first part of the stream runs out gives the same polynomial.
TEST(MlKemPoly, SamplingDoesNotDependOnFirstDrawSize) {
  std::array<uint8_t, 32> rho;
  for (std::size_t i = 0; i < rho.size(); ++i) rho[i] = static_cast<uint8_t>(i * 7 + 1);
  for (uint8_t ij = 0; ij < 3; ++ij) {
    Poly normal, short_draw;
    SampleNtt(normal, rho, ij, static_cast<uint8_t>(2 - ij));
    SampleNtt(short_draw, rho, ij, static_cast<uint8_t>(2 - ij), 1);
    EXPECT_EQ(normal, short_draw);
    for (uint16_t c : normal) ASSERT_LT(c, kQ);
  }
}

}  // namespace
}  // namespace lunvo::common::crypto::mlkem
