/*
 * Encrypts by XORing data with a ChaCha keystream and authenticates the ciphertext with Poly1305.
 * Data uses the keystream from block 1 on and the tag key comes from block 0, so the two do not
 * share keystream. Seal encrypts and then tags; Open compares the tag first and writes to out only
 * when it matches. An object holds just its round count and key, so the caller must bring a nonce
 * not yet used with that key.
 */
#include "transport/shadowsocks/shadowaead/chacha_poly.h"

#include <sodium.h>

#include <array>
#include <cstring>

namespace lunvo::transport::shadowsocks::shadowaead {

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
// Little-endian on any host: the bytes 01 02 03 04 give 0x04030201.
inline uint32_t load32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

// Each pass does two rounds, first the columns and then the diagonals, so rounds should be even: 8
// gives 4 passes and 20 gives 10, while 7 would also run 4.
void block(int rounds, const uint32_t in[16], uint8_t out[64]) {
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  for (int i = 0; i < rounds; i += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) {
    // Adding the input back keeps the block from being undone: the rounds alone could be run
    // backwards from known output to the key.
    const uint32_t v = x[i] + in[i];
    out[4 * i] = uint8_t(v);
    out[4 * i + 1] = uint8_t(v >> 8);
    out[4 * i + 2] = uint8_t(v >> 16);
    out[4 * i + 3] = uint8_t(v >> 24);
  }
}

class chachaPoly final : public Aead {
public:
  // Copies 32 bytes whatever the span's length, so the length must be checked before; NewAead does
  // that.
  chachaPoly(int rounds, std::span<const uint8_t> key) : rounds_(rounds) { std::memcpy(key_.data(), key.data(), 32); }
  ~chachaPoly() override { sodium_memzero(key_.data(), key_.size()); }
  size_t NonceSize() const override { return 12; }
  size_t Overhead() const override { return 16; }

  Result<void> Seal(std::span<std::byte> out, std::span<const uint8_t> nonce, std::span<const std::byte> in) override {
    // memmove, as the two ranges may overlap; in place there is nothing to move.
    if (!in.empty() && in.data() != out.data()) std::memmove(out.data(), in.data(), in.size());
    ChachaXor(rounds_, key_, nonce.first<12>(), 1, out.first(in.size()));
    tag(nonce, out.first(in.size()), reinterpret_cast<uint8_t*>(out.data() + in.size()));
    return {};
  }

  Result<void> Open(std::span<std::byte> out, std::span<const uint8_t> nonce, std::span<const std::byte> in) override {
    if (in.size() < 16) return Fail(ErrOpen());
    const size_t len = in.size() - 16;
    uint8_t want[16];
    tag(nonce, in.first(len), want);
    // The comparison takes the same time wherever the first difference lies.
    if (sodium_memcmp(want, in.data() + len, 16) != 0) return Fail(ErrOpen());
    if (len > 0 && in.data() != out.data()) std::memmove(out.data(), in.data(), len);
    ChachaXor(rounds_, key_, nonce.first<12>(), 1, out.first(len));
    return {};
  }

private:
  // Poly1305 over the ciphertext (no associated data) with the one-time key of block 0.
  void tag(std::span<const uint8_t> nonce, std::span<const std::byte> ct, uint8_t out[16]) const {
    // XORing the keystream into zeros leaves the keystream itself; Poly1305 takes the first 32 of
    // these 64 bytes as its key.
    std::array<std::byte, 64> otk{};
    ChachaXor(rounds_, key_, nonce.first<12>(), 0, otk);
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, reinterpret_cast<const unsigned char*>(otk.data()));
    crypto_onetimeauth_poly1305_update(&st, reinterpret_cast<const unsigned char*>(ct.data()), ct.size());
    static const unsigned char zeros[16] = {};
    // Pads the ciphertext to a multiple of 16: 20 bytes get 12 zeros, 32 get none.
    if (ct.size() % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - ct.size() % 16);
    // The first eight bytes stay zero as the length of the absent associated data; the ciphertext
    // length follows in little-endian order.
    unsigned char lens[16] = {};
    const uint64_t n = ct.size();
    for (int i = 0; i < 8; ++i) lens[8 + i] = uint8_t(n >> (8 * i));
    crypto_onetimeauth_poly1305_update(&st, lens, sizeof lens);
    crypto_onetimeauth_poly1305_final(&st, out);
    sodium_memzero(otk.data(), otk.size());
  }

  int rounds_;
  std::array<uint8_t, 32> key_{};
};

}  // namespace

void ChachaXor(int rounds, std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce, uint32_t counter,
               std::span<std::byte> data) {
  uint32_t st[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // Key in words 4 to 11, block counter in word 12, nonce in words 13 to 15.
  for (int i = 0; i < 8; ++i) st[4 + i] = load32(key.data() + 4 * i);
  st[12] = counter;
  for (int i = 0; i < 3; ++i) st[13 + i] = load32(nonce.data() + 4 * i);
  uint8_t ks[64];
  for (size_t off = 0; off < data.size(); off += 64) {
    block(rounds, st, ks);
    ++st[12];
    // 100 bytes take 64 from the first block and 36 from the second; the rest of that block is
    // dropped, so a later call cannot resume inside it.
    const size_t n = std::min<size_t>(64, data.size() - off);
    for (size_t i = 0; i < n; ++i) data[off + i] ^= std::byte(ks[i]);
  }
  sodium_memzero(ks, sizeof ks);
}

AeadPtr NewChachaPoly(int rounds, std::span<const uint8_t> key) {
  return std::make_unique<chachaPoly>(rounds, key);
}

}  // namespace lunvo::transport::shadowsocks::shadowaead
