#pragma once
// What the ShadowsocksR disguises and protocols share: HMAC-MD5/SHA1 and plain digests, the
// CRC-32 and Adler-32 checksums, the xorshift128+ generator that draws padding lengths, RC4 and
// the one AES-128-CBC block of the encrypted identity, and the two random sources (secure bytes
// for everything that goes on the wire, a fast generator for lengths and choices).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace lunvo::transport::ssr::tools {

using Bytes = std::vector<uint8_t>;

Bytes HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data);   // 16 bytes
Bytes HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);  // 20 bytes
Bytes MD5Sum(std::span<const uint8_t> data);
Bytes SHA1Sum(std::span<const uint8_t> data);

uint32_t Crc32(std::span<const uint8_t> data);  // IEEE polynomial
uint32_t Adler32(std::span<const uint8_t> data);

class XorShift128Plus {
public:
  uint64_t Next();
  // s from the first 16 bytes of seed (zero-extended when shorter); nothing is drawn.
  void InitFromBin(std::span<const uint8_t> seed);
  // The same with bytes 0..1 replaced by length's low 16 bits (little-endian), then 4 draws.
  void InitFromBinAndLength(std::span<const uint8_t> seed, size_t length);
  std::array<uint64_t, 2> s{};
};

// An RC4 keystream that runs on across calls.
class RC4 {
public:
  explicit RC4(std::span<const uint8_t> key);
  void XOR(std::span<uint8_t> data);  // in place

private:
  std::array<uint8_t, 256> s_{};
  uint8_t i_ = 0, j_ = 0;
};

// One AES-128 block encrypted in CBC mode with an all-zero IV (i.e. ECB of that block).
std::array<uint8_t, 16> AES128CBCBlock(std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> block);
// Its inverse (the server's side of the identity block).
std::array<uint8_t, 16> AES128CBCBlockDecrypt(std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> block);

// Secure random bytes (the operating system's source).
void SecureRandom(std::span<uint8_t> out);
Bytes SecureRandomBytes(size_t n);
// The process's fast generator: uniform 0..n-1 (n > 0), and a 64-bit value.
uint64_t RandIntn(uint64_t n);
uint64_t RandU64();

inline std::span<const uint8_t> AsU8(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline void PutLE16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void PutBE16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline void Append(Bytes& b, std::span<const uint8_t> d) { b.insert(b.end(), d.begin(), d.end()); }
// Constant-time equality of two equally long spans.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace lunvo::transport::ssr::tools
