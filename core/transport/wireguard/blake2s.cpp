/*
 * Computes BLAKE2s and builds the hash, MAC, HMAC and key derivation on it. The class takes input
 * in pieces: Update gathers 64-byte blocks and compresses a full one when more input follows, and
 * Final compresses what is left with the last-block mark. The functions below each run their own
 * instance from constructor to Final. Kdf chains Hmac calls, and Hmac runs two unkeyed hashes. An
 * instance yields one digest, since Final leaves its state altered.
 */
#include "transport/wireguard/blake2s.h"

#include <cstring>

#include <sodium.h>

namespace lunvo::transport::wireguard {
namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Row r gives the order in which round r takes the 16 message words.
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Output and key lengths go into the first state word, so a 16-byte result is not the start of a
// 32-byte one. With a 32-byte key and 16 bytes out the constant becomes 0x01012010. BLAKE2s allows
// keys up to 32 bytes.
Blake2s::Blake2s(std::size_t out_len, std::span<const uint8_t> key) : out_len_(out_len) {
  std::memcpy(h_, kIv, sizeof h_);
  h_[0] ^= 0x01010000u ^ uint32_t(key.size() << 8) ^ uint32_t(out_len);
  std::memset(buf_, 0, sizeof buf_);
  if (!key.empty()) {
    std::memcpy(buf_, key.data(), key.size());
    // The key counts as a full block, zeros included, so it is hashed ahead of the data even when
    // none follows.
    buf_len_ = 64;
  }
}

void Blake2s::compress(bool last) {
  uint32_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(buf_ + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = h_[i], v[i + 8] = kIv[i];
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  // The inverted word sets the last block apart from one with the same content in mid-stream.
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
  };
  for (const auto& s : kSigma) {
    // Four calls mix the columns of the 4x4 state, the next four its diagonals, so each word
    // reaches the others over the rounds.
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2s::Update(std::span<const uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (buf_len_ == 64) {  // a full block is compressed only once more input follows it
      t_[0] += 64;
      // The 64-bit byte count is held in two words; a sum below what was added means the low one
      // wrapped.
      if (t_[0] < 64) ++t_[1];
      compress(false);
      buf_len_ = 0;
    }
    const std::size_t n = std::min(64 - buf_len_, data.size() - off);
    std::memcpy(buf_ + buf_len_, data.data() + off, n);
    buf_len_ += n;
    off += n;
  }
}

void Blake2s::Final(uint8_t* out) {
  // Counts real bytes, not the zero fill: 100 bytes are compressed at counts 64 and 100.
  t_[0] += uint32_t(buf_len_);
  if (t_[0] < buf_len_) ++t_[1];
  std::memset(buf_ + buf_len_, 0, 64 - buf_len_);
  compress(true);
  uint8_t full[32];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) full[4 * i + j] = uint8_t(h_[i] >> (8 * j));
  std::memcpy(out, full, out_len_);
  sodium_memzero(full, sizeof full);
}

Bytes32 Hash(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Blake2s h;
  h.Update(a);
  h.Update(b);
  Bytes32 out;
  h.Final(out.data());
  return out;
}

Bytes16 Mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Blake2s h(16, key);
  h.Update(data);
  Bytes16 out;
  h.Final(out.data());
  return out;
}

Bytes32 Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  uint8_t k[64] = {};
  // A key longer than a block is replaced by its hash; a shorter one keeps the zeros behind it.
  if (key.size() > 64) {
    const Bytes32 hk = Hash(key);
    std::memcpy(k, hk.data(), 32);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  Blake2s inner;
  inner.Update(pad);
  inner.Update(data);
  Bytes32 ih;
  inner.Final(ih.data());
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  Blake2s outer;
  outer.Update(pad);
  outer.Update(ih);
  Bytes32 out;
  outer.Final(out.data());
  sodium_memzero(k, sizeof k);
  sodium_memzero(pad, sizeof pad);
  return out;
}

// The first Hmac condenses key and input into t0; each output is then Hmac under t0 of the
// previous output and a counter byte. t2 and t3 may be null, t1 may not. Outputs are written after
// key and input were read, so they may share storage.
void Kdf(std::span<const uint8_t> key, std::span<const uint8_t> input, Bytes32* t1, Bytes32* t2, Bytes32* t3) {
  Bytes32 t0 = Hmac(key, input);
  const uint8_t one = 1;
  Bytes32 a = Hmac(t0, std::span(&one, 1));
  Bytes32 b{};
  // t3 is built from the second block, so that one is computed even when only t3 is wanted.
  if (t2 || t3) {
    uint8_t in[33];
    std::memcpy(in, a.data(), 32);
    in[32] = 2;
    b = Hmac(t0, in);
    if (t3) {
      std::memcpy(in, b.data(), 32);
      in[32] = 3;
      *t3 = Hmac(t0, in);
    }
    if (t2) *t2 = b;
  }
  *t1 = a;
  sodium_memzero(t0.data(), 32);
}

}  // namespace lunvo::transport::wireguard
