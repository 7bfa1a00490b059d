/*
 * Computes the hashes, checksums, keystreams and random values that the protocol code builds its
 * packets from. OpenSSL does the digests, HMACs, AES and secure random bytes, while the checksums,
 * xorshift128+ and RC4 are written out here. The last two carry state from call to call, so peers
 * stay in step only if they seed alike and draw in the same order. The fast generator is kept per
 * thread and is separate from the secure source.
 */
#include "transport/ssr/tools/tools.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>
#include <random>

namespace lunvo::transport::ssr::tools {

namespace {

Bytes hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // An empty span may carry a null pointer, so a static byte gives HMAC a valid address; the
  // length passed is still 0.
  static const uint8_t empty = 0;
  HMAC(md, key.empty() ? &empty : key.data(), int(key.size()), data.empty() ? &empty : data.data(), data.size(),
       out.data(), &len);
  // The buffer starts at the largest digest size and is cut to what was written, 16 bytes for MD5
  // or 20 for SHA-1.
  out.resize(len);
  return out;
}

Bytes digest(const EVP_MD* md, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> t = [] {
    std::array<uint32_t, 256> r{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Works from the low bit up. Entry 0x80 shifts down to 1 in seven rounds, and the eighth
      // turns it into 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      r[i] = c;
    }
    return r;
  }();
  return t;
}

}  // namespace

Bytes HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) { return hmac(EVP_md5(), key, data); }
Bytes HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) { return hmac(EVP_sha1(), key, data); }
Bytes MD5Sum(std::span<const uint8_t> data) { return digest(EVP_md5(), data); }
Bytes SHA1Sum(std::span<const uint8_t> data) { return digest(EVP_sha1(), data); }

uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = crcTable()[(c ^ b) & 0xFF] ^ (c >> 8);
  // The final inversion cancels the all-ones start for empty input, which yields 0.
  return c ^ 0xFFFFFFFFu;
}

uint32_t Adler32(std::span<const uint8_t> data) {
  uint32_t a = 1, b = 0;
  for (uint8_t x : data) {
    a = (a + x) % 65521;
    // Reducing at each step keeps both sums below 65521, so they fit the two 16-bit halves of the
    // result. Empty input gives 1.
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

uint64_t XorShift128Plus::Next() {
  uint64_t x = s[0];
  const uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  s[1] = x ^ y ^ (x >> 17) ^ (y >> 26);
  // The sum of the new and the old second word wraps modulo 2^64.
  return s[1] + y;
}

void XorShift128Plus::InitFromBin(std::span<const uint8_t> seed) {
  uint8_t b[16] = {};
  std::memcpy(b, seed.data(), std::min<size_t>(16, seed.size()));
  uint64_t w[2];
  for (int k = 0; k < 2; ++k) {
    w[k] = 0;
    // Goes from the highest byte down, so the words are little-endian on any host: the seed {1}
    // gives s = {1, 0}.
    for (int i = 7; i >= 0; --i) w[k] = w[k] << 8 | b[8 * k + i];
  }
  s = {w[0], w[1]};
}

void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> seed, size_t length) {
  uint8_t b[16] = {};
  std::memcpy(b, seed.data(), std::min<size_t>(16, seed.size()));
  // A length of 300 (0x012C) stores 0x2C, then 0x01. Lengths 65536 apart seed the same state.
  b[0] = uint8_t(length);
  b[1] = uint8_t(length >> 8);
  InitFromBin(b);
  for (int i = 0; i < 4; ++i) (void)Next();
}

RC4::RC4(std::span<const uint8_t> key) {
  for (int i = 0; i < 256; ++i) s_[size_t(i)] = uint8_t(i);
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    // The key repeats over the 256 steps and must not be empty, because its size is the divisor.
    j = uint8_t(j + s_[i] + key[i % key.size()]);
    std::swap(s_[i], s_[j]);
  }
}

// Encrypts and decrypts alike. Since i_, j_ and s_ persist, splitting the data over several calls
// gives the same bytes as one call.
void RC4::XOR(std::span<uint8_t> data) {
  for (auto& b : data) {
    i_ = uint8_t(i_ + 1);
    j_ = uint8_t(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    b ^= s_[uint8_t(s_[i_] + s_[j_])];
  }
}

std::array<uint8_t, 16> AES128CBCBlock(std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> block) {
  std::array<uint8_t, 16> out{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &len, block.data(), 16);
  EVP_CIPHER_CTX_free(c);
  return out;
}

std::array<uint8_t, 16> AES128CBCBlockDecrypt(std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> block) {
  std::array<uint8_t, 16> out{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // With padding on, OpenSSL would hold the last block back for a Final call, which is not made
  // here, and out would stay zero.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_DecryptUpdate(c, out.data(), &len, block.data(), 16);
  EVP_CIPHER_CTX_free(c);
  return out;
}

void SecureRandom(std::span<uint8_t> out) {
  if (!out.empty() && RAND_bytes(out.data(), int(out.size())) != 1) std::abort();  // no entropy: nothing safe to send
}

Bytes SecureRandomBytes(size_t n) {
  Bytes b(n);
  SecureRandom(b);
  return b;
}

namespace {
// One generator per thread needs no lock; two random_device draws make up its 64-bit seed.
std::mt19937_64& fast() {
  thread_local std::mt19937_64 g([] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }());
  return g;
}
}  // namespace

uint64_t RandIntn(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(fast()); }
uint64_t RandU64() { return fast()(); }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lunvo::transport::ssr::tools
