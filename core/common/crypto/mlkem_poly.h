#pragma once
// The arithmetic under ML-KEM: polynomials of 256 coefficients modulo q = 3329, the number-
// theoretic transform, sampling and the byte and compression codecs (FIPS 203 sections 4.2.1,
// 4.2.2 and 4.3). Internal to this package; mlkem768.h is the interface.
//
// Coefficients are always kept reduced to [0, q). Every operation on a coefficient runs in
// constant time (no division, no branch on a value): reduction is by multiplication and a
// masked subtraction, so secret polynomials leak nothing through timing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lunvo::common::crypto::mlkem {

inline constexpr uint16_t kQ = 3329;
inline constexpr int kN = 256;

using Poly = std::array<uint16_t, kN>;

// r in [0, 2q) -> r mod q.
inline uint16_t CondSubQ(uint32_t r) {
  const uint32_t t = r - kQ;
  const uint32_t mask = 0u - (t >> 31);  // all ones when r < q
  return static_cast<uint16_t>(t + (mask & kQ));
}
// Any a < 2^32 -> a mod q (Barrett: floor(2^32 / q) = 1290167 underestimates a / q by less
// than one, so the remainder is below 2q before the final subtraction).
inline uint16_t Reduce(uint32_t a) {
  const uint32_t quotient = static_cast<uint32_t>((static_cast<uint64_t>(a) * 1290167u) >> 32);
  return CondSubQ(a - quotient * kQ);
}
inline uint16_t FieldAdd(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + b); }
inline uint16_t FieldSub(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + kQ - b); }
inline uint16_t FieldMul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

// Compress_d and Decompress_d for 1 <= d <= 11. floor(n / q) for every n below 2^23 equals
// (n * 2580335) >> 33, which avoids a division whose time could depend on n.
inline uint16_t Compress(uint16_t x, int d) {
  const uint64_t n = (uint64_t{x} << d) + kQ / 2;
  return static_cast<uint16_t>(((n * 2580335u) >> 33) & ((1u << d) - 1));
}
inline uint16_t Decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

void Ntt(Poly& f);
void InverseNtt(Poly& f);
// acc += f * g in the transformed domain (MultiplyNTTs followed by an addition).
void MultiplyAccumulate(Poly& acc, const Poly& f, const Poly& g);
// The same for sums of products, reduced once at the end: wide += f * g adds less than 2 q^2
// to each coefficient, so a few hundred products fit before AddReduced(acc, wide).
using WidePoly = std::array<uint32_t, kN>;
void MultiplyAdd(WidePoly& wide, const Poly& f, const Poly& g);
void AddReduced(Poly& acc, const WidePoly& wide);
void Add(Poly& acc, const Poly& f);

// SampleNTT on SHAKE128(rho || j || i): the matrix entry A[i][j] in transformed form.
// first_blocks is how much of the stream is drawn before the rare longer draw (tests lower it
// to reach that path; the result never depends on it).
void SampleNtt(Poly& out, std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i,
               std::size_t first_blocks = 3);
// SamplePolyCBD with eta = 2 on SHAKE256(sigma || n, 128).
void SampleCbd2(Poly& out, std::span<const uint8_t, 32> sigma, uint8_t n);

// ByteEncode_d / ByteDecode_d: 32 * d bytes per polynomial, bits little-endian. Decoding with
// d = 12 reduces each value modulo q.
void ByteEncode(std::span<uint8_t> out, const Poly& f, int d);
void ByteDecode(Poly& f, std::span<const uint8_t> in, int d);

}  // namespace lunvo::common::crypto::mlkem
