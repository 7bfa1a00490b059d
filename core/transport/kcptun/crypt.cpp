/*
 * Encrypts and checks kcptun datagrams in place with a cipher chosen by name. NewBlockCrypt looks
 * the name up in kCryptKinds and calls its maker, which checks or derives the key and builds a
 * BlockCrypt. For most kinds BlockCrypt::Seal writes a random nonce and a CRC-32 at the front and
 * then calls the cipher's Encrypt, and Open reverses this; gcmCrypt replaces both with its own
 * layout. Datagrams are independent: no chaining state passes from one to the next, so loss and
 * reordering do no harm. The OpenSSL contexts are changed by each call, so calls using the same
 * context must not overlap.
 */
#include "transport/kcptun/crypt.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <functional>
#include <mutex>

namespace lunvo::transport::kcptun {

namespace {

// The fixed initial vector of the CFB mode both ends use.
constexpr std::array<uint8_t, 16> kInitialVector = {167, 115, 79, 156, 18, 172, 27, 1, 164, 21, 242, 193, 252, 120, 230, 107};

// Blowfish, CAST5 and the DES family live in OpenSSL 3's legacy provider; loaded once, beside
// the default one, and kept for the process's life (held here, so never taken for a leak).
void loadLegacyProvider() {
  static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one, so
  // without this line AES and the other standard algorithms could stop being found.
  static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)standard;
}

// CFB over an OpenSSL cipher.
class evpCfb final : public BlockCrypt {
public:
  evpCfb(const EVP_CIPHER* cipher, std::span<const uint8_t> key) : cipher_(cipher), key_(key.begin(), key.end()) {}
  ~evpCfb() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  // Must succeed before Encrypt or Decrypt is used. After a failure the object can still be
  // destroyed, as freeing a null context does nothing.
  bool init() {
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    for (auto [ctx, e] : {std::pair{enc_, 1}, std::pair{dec_, 0}}) {
      // The cipher is set without a key first, because the key length has to be fixed before the
      // key bytes are read. A cipher of fixed length refuses a different one: a 16-byte key for
      // DES-EDE3, which takes 24, fails at the next step.
      if (!ctx || EVP_CipherInit_ex(ctx, cipher_, nullptr, nullptr, nullptr, e) != 1) return false;
      if (EVP_CIPHER_CTX_set_key_length(ctx, int(key_.size())) != 1) return false;
      if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key_.data(), kInitialVector.data(), e) != 1) return false;
    }
    return true;
  }
  void Encrypt(std::span<uint8_t> d) override { run(enc_, 1, d); }
  void Decrypt(std::span<uint8_t> d) override { run(dec_, 0, d); }

private:
  static void run(EVP_CIPHER_CTX* ctx, int enc, std::span<uint8_t> d) {
    int n = 0;
    // Passing null for the cipher and key keeps those from init() and resets just the vector and
    // the position in the stream.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kInitialVector.data(), enc);  // every datagram from the start
    EVP_CipherUpdate(ctx, d.data(), &n, d.data(), int(d.size()));
  }
  const EVP_CIPHER* cipher_;
  std::vector<uint8_t> key_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// CFB over a block encryption function of 8 or 16 bytes (TEA, XTEA, Twofish).
class cfbBlock final : public BlockCrypt {
public:
  using Block = std::function<void(uint8_t*)>;  // encrypts one block in place
  cfbBlock(Block b, size_t size) : block_(std::move(b)), n_(size) {}
  // Each block is XORed with the encryption of the ciphertext block before it, the first with the
  // encrypted initial vector. With 8-byte blocks, 20 bytes make two full blocks and a tail of 4,
  // which uses the start of the next keystream block, so the length does not change.
  void Encrypt(std::span<uint8_t> d) override {
    uint8_t tbl[16];
    std::memcpy(tbl, kInitialVector.data(), n_);
    block_(tbl);
    size_t i = 0;
    for (; i + n_ <= d.size(); i += n_) {
      for (size_t k = 0; k < n_; ++k) d[i + k] ^= tbl[k];
      std::memcpy(tbl, d.data() + i, n_);
      block_(tbl);
    }
    for (size_t k = 0; i + k < d.size(); ++k) d[i + k] ^= tbl[k];
  }
  void Decrypt(std::span<uint8_t> d) override {
    uint8_t tbl[16];
    std::memcpy(tbl, kInitialVector.data(), n_);
    block_(tbl);
    size_t i = 0;
    for (; i + n_ <= d.size(); i += n_) {
      uint8_t next[16];
      // The ciphertext is saved before the XOR overwrites it, since it is the input for the next
      // keystream block. Encrypt needs no such copy: there the XOR itself leaves the ciphertext in
      // d.
      std::memcpy(next, d.data() + i, n_);
      for (size_t k = 0; k < n_; ++k) d[i + k] ^= tbl[k];
      std::memcpy(tbl, next, n_);
      block_(tbl);
    }
    for (size_t k = 0; i + k < d.size(); ++k) d[i + k] ^= tbl[k];
  }

private:
  Block block_;
  size_t n_;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

constexpr uint32_t kDelta = 0x9E3779B9;

// TEA with 16 rounds (8 cycles), big-endian words.
cfbBlock::Block teaBlock(std::span<const uint8_t> key) {
  // The lambda below holds these words by value, so the key's memory need not outlive this call.
  std::array<uint32_t, 4> k{};
  for (int i = 0; i < 4; ++i) k[size_t(i)] = be32(key.data() + 4 * i);
  return [k](uint8_t* b) {
    uint32_t v0 = be32(b), v1 = be32(b + 4), sum = 0;
    for (int i = 0; i < 8; ++i) {
      sum += kDelta;
      v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
      v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    }
    putBe32(b, v0);
    putBe32(b + 4, v1);
  };
}

// XTEA with 32 cycles, big-endian words.
cfbBlock::Block xteaBlock(std::span<const uint8_t> key) {
  std::array<uint32_t, 4> k{};
  for (int i = 0; i < 4; ++i) k[size_t(i)] = be32(key.data() + 4 * i);
  // The 64 round keys are worked out once here, as they depend on the key alone. The first three
  // are k[0], kDelta + k[3] and kDelta + k[1]: bits 11 and 12 of kDelta give 3, and its lowest two
  // bits give 1.
  std::array<uint32_t, 64> table{};
  uint32_t sum = 0;
  for (size_t i = 0; i < 64;) {
    table[i++] = sum + k[sum & 3];
    sum += kDelta;
    table[i++] = sum + k[(sum >> 11) & 3];
  }
  return [table](uint8_t* b) {
    uint32_t v0 = be32(b), v1 = be32(b + 4);
    for (size_t i = 0; i < 64;) {
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ table[i++];
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ table[i++];
    }
    putBe32(b, v0);
    putBe32(b + 4, v1);
  };
}

// Twofish (encryption direction only, which CFB needs).
class Twofish {
public:
  // The key must be 16, 24 or 32 bytes, giving k = 2, 3 or 4. Even and odd key words go to me and
  // mo for the subkeys, while sk takes the Reed-Solomon words in reverse: with 16 bytes, the first
  // 8 fill sk[1] and the last 8 fill sk[0].
  explicit Twofish(std::span<const uint8_t> key) {
    const size_t k = key.size() / 8;
    std::array<uint32_t, 4> me{}, mo{}, sk{};
    for (size_t i = 0; i < k; ++i) {
      me[i] = le32(key.data() + 8 * i);
      mo[i] = le32(key.data() + 8 * i + 4);
      sk[k - 1 - i] = rsWord(key.data() + 8 * i);
    }
    // Set before the loop, because h() reads k_ to decide how many key stages to run.
    k_ = k;
    constexpr uint32_t rho = 0x01010101;
    for (uint32_t i = 0; i < 20; ++i) {
      // Multiplying by rho repeats the index in all four bytes, so 6 becomes 0x06060606. The
      // largest index is 39, so no byte carries into the next.
      const uint32_t a = h(2 * i * rho, me.data());
      const uint32_t b = rol(h((2 * i + 1) * rho, mo.data()), 8);
      sub_[2 * i] = a + b;
      sub_[2 * i + 1] = rol(a + 2 * b, 9);
    }
    s_ = sk;
  }
  void Encrypt(uint8_t* blk) const {
    uint32_t r[4];
    // Of the 40 subkeys, 0 to 3 are mixed in before the rounds, 4 to 7 after them, and 8 to 39 go
    // two to a round.
    for (int i = 0; i < 4; ++i) r[i] = le32(blk + 4 * i) ^ sub_[size_t(i)];
    for (int round = 0; round < 16; ++round) {
      const uint32_t t0 = h(r[0], s_.data()), t1 = h(rol(r[1], 8), s_.data());
      const uint32_t f0 = t0 + t1 + sub_[size_t(2 * round + 8)];
      const uint32_t f1 = t0 + 2 * t1 + sub_[size_t(2 * round + 9)];
      const uint32_t n2 = ror(r[2] ^ f0, 1), n3 = rol(r[3], 1) ^ f1;
      r[2] = r[0], r[3] = r[1], r[0] = n2, r[1] = n3;
    }
    // The offset of 2 undoes the swap of halves that the last round made.
    for (int i = 0; i < 4; ++i) putLe32(blk + 4 * i, r[(i + 2) % 4] ^ sub_[size_t(i + 4)]);
  }

private:
  static uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
  static void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
  }
  static uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
  static uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  // Multiplies in GF(2^8) by shift and add. poly includes bit 8, so the XOR brings x back under
  // 256: for 0x80 times 2 with 0x169, x becomes 0x100, then 0x69, which is the result.
  static uint8_t gfMul(uint8_t a, uint8_t b, unsigned poly) {
    unsigned r = 0, x = a;
    for (; b; b >>= 1) {
      if (b & 1) r ^= x;
      x <<= 1;
      if (x & 0x100) x ^= poly;
    }
    return uint8_t(r);
  }
  // Expands the 4-bit tables into two 256-byte permutations on first use. For n = 0 and x = 0, a2
  // = 8 and b2 = 14 give a3 = 6 and b3 = 15, then a4 = 9 and b4 = 10, so the entry is 0xA9.
  static const std::array<std::array<uint8_t, 256>, 2>& q() {
    static const auto tables = [] {
      static constexpr uint8_t t[2][4][16] = {
          {{8, 1, 7, 13, 6, 15, 3, 2, 0, 11, 5, 9, 14, 12, 10, 4},
           {14, 12, 11, 8, 1, 2, 3, 5, 15, 4, 10, 6, 7, 0, 9, 13},
           {11, 10, 5, 14, 6, 13, 9, 0, 12, 8, 15, 3, 2, 4, 7, 1},
           {13, 7, 15, 4, 1, 2, 6, 14, 9, 11, 3, 0, 8, 5, 12, 10}},
          {{2, 8, 11, 13, 15, 7, 6, 14, 3, 1, 9, 4, 0, 10, 12, 5},
           {1, 14, 2, 11, 4, 12, 3, 7, 6, 13, 10, 5, 15, 9, 0, 8},
           {4, 12, 7, 5, 1, 6, 9, 10, 0, 14, 13, 8, 2, 11, 3, 15},
           {11, 9, 5, 1, 12, 3, 13, 14, 6, 4, 7, 15, 2, 0, 8, 10}}};
      auto ror4 = [](unsigned x) { return ((x >> 1) | (x << 3)) & 15; };
      std::array<std::array<uint8_t, 256>, 2> out{};
      for (int n = 0; n < 2; ++n)
        for (unsigned x = 0; x < 256; ++x) {
          unsigned a0 = x >> 4, b0 = x & 15;
          unsigned a1 = a0 ^ b0, b1 = (a0 ^ ror4(b0) ^ (8 * a0)) & 15;
          unsigned a2 = t[n][0][a1], b2 = t[n][1][b1];
          unsigned a3 = a2 ^ b2, b3 = (a2 ^ ror4(b2) ^ (8 * a2)) & 15;
          unsigned a4 = t[n][2][a3], b4 = t[n][3][b3];
          out[size_t(n)][x] = uint8_t(16 * b4 + a4);
        }
      return out;
    }();
    return tables;
  }
  // Passes the four bytes of x through the q tables, XORing in key words from l between stages,
  // then mixes them with the MDS matrix. A longer key adds stages at the front: l[3] is used just
  // for k_ = 4, l[2] for 3 and 4, and l[1] and l[0] for every size.
  uint32_t h(uint32_t x, const uint32_t* l) const {
    const auto& q0 = q()[0];
    const auto& q1 = q()[1];
    uint8_t y[4] = {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
    auto lb = [&](size_t i, int j) { return uint8_t(l[i] >> (8 * j)); };
    if (k_ == 4) {
      y[0] = q1[y[0]] ^ lb(3, 0), y[1] = q0[y[1]] ^ lb(3, 1), y[2] = q0[y[2]] ^ lb(3, 2), y[3] = q1[y[3]] ^ lb(3, 3);
    }
    if (k_ >= 3) {
      y[0] = q1[y[0]] ^ lb(2, 0), y[1] = q1[y[1]] ^ lb(2, 1), y[2] = q0[y[2]] ^ lb(2, 2), y[3] = q0[y[3]] ^ lb(2, 3);
    }
    y[0] = q1[q0[q0[y[0]] ^ lb(1, 0)] ^ lb(0, 0)];
    y[1] = q0[q0[q1[y[1]] ^ lb(1, 1)] ^ lb(0, 1)];
    y[2] = q1[q1[q0[y[2]] ^ lb(1, 2)] ^ lb(0, 2)];
    y[3] = q0[q1[q1[y[3]] ^ lb(1, 3)] ^ lb(0, 3)];
    static constexpr uint8_t mds[4][4] = {{0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};
    // Products by the matrix's three constants, tabled once.
    static const auto mul = [] {
      std::array<std::array<uint8_t, 256>, 3> t{};
      for (unsigned x = 0; x < 256; ++x) {
        t[0][x] = uint8_t(x);
        t[1][x] = gfMul(0xEF, uint8_t(x), 0x169);
        t[2][x] = gfMul(0x5B, uint8_t(x), 0x169);
      }
      return t;
    }();
    auto by = [&](uint8_t c, uint8_t v) { return c == 0x01 ? v : c == 0xEF ? mul[1][v] : mul[2][v]; };
    uint32_t z = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t v = 0;
      for (int j = 0; j < 4; ++j) v ^= by(mds[i][j], y[j]);
      z |= uint32_t(v) << (8 * i);
    }
    return z;
  }
  // Condenses 8 key bytes into one word with the Reed-Solomon matrix; row 0 gives the lowest byte.
  // Its field polynomial, 0x14D, differs from the 0x169 of the matrix in h().
  static uint32_t rsWord(const uint8_t* m) {
    static constexpr uint8_t rs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                                         {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                                         {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                                         {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t v = 0;
      for (int j = 0; j < 8; ++j) v ^= gfMul(rs[i][j], m[j], 0x14D);
      w |= uint32_t(v) << (8 * i);
    }
    return w;
  }
  size_t k_ = 4;
  std::array<uint32_t, 40> sub_{};
  std::array<uint32_t, 4> s_{};
};

class salsa20Crypt final : public BlockCrypt {
public:
  explicit salsa20Crypt(std::span<const uint8_t> key) { std::memcpy(key_.data(), key.data(), 32); }
  void Encrypt(std::span<uint8_t> d) override { run(d); }
  void Decrypt(std::span<uint8_t> d) override { run(d); }

private:
  void run(std::span<uint8_t> d) {
    // The first 8 bytes are the Salsa20 nonce and stay readable, since the receiver needs them to
    // rebuild the keystream. A datagram of 8 bytes or fewer has nothing after them to encrypt.
    if (d.size() <= 8) return;
    crypto_stream_salsa20_xor(d.data() + 8, d.data() + 8, d.size() - 8, d.data(), key_.data());
  }
  std::array<uint8_t, 32> key_{};
};

class xorCrypt final : public BlockCrypt {
public:
  explicit xorCrypt(std::vector<uint8_t> table) : table_(std::move(table)) {}
  void Encrypt(std::span<uint8_t> d) override { run(d); }
  void Decrypt(std::span<uint8_t> d) override { run(d); }

private:
  void run(std::span<uint8_t> d) {
    // Bounded by the shorter of the two, so the index stays inside both the datagram and the
    // table. XOR is its own inverse, hence one function for both directions.
    const size_t n = std::min(d.size(), table_.size());
    for (size_t i = 0; i < n; ++i) d[i] ^= table_[i];
  }
  std::vector<uint8_t> table_;
};

// Leaves the bytes as they are but inherits Seal and Open, so packets of this kind still carry the
// nonce and the checksum.
class noneCrypt final : public BlockCrypt {
public:
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
};

Result<BlockCryptPtr> evp(const char* name, std::span<const uint8_t> key) {
  // Has to come before init(), where OpenSSL fetches the implementation; Blowfish and CAST5 would
  // not be found without the legacy provider.
  loadLegacyProvider();
  const EVP_CIPHER* c = EVP_get_cipherbyname(name);
  if (!c) return Failf("kcp crypt: cipher {} is not available", name);
  auto p = std::make_unique<evpCfb>(c, key);
  if (!p->init()) return Failf("kcp crypt: cipher {} cannot take this key", name);
  return BlockCryptPtr(std::move(p));
}

// The XOR crypt's table salt, which both ends share.
constexpr std::string_view kXorSalt = "sH3CIVoF#rWLtJo6";
constexpr size_t kXorTableSize = 1500;

}  // namespace

// Expands the key anew on each call and overwrites the 16 bytes at block. The key must be 16, 24
// or 32 bytes long.
void TwofishEncryptBlock(std::span<const uint8_t> key, uint8_t* block) { Twofish(key).Encrypt(block); }

std::vector<uint8_t> Pbkdf2Sha1(std::span<const uint8_t> password, std::span<const uint8_t> salt, int iterations,
                                size_t length) {
  std::vector<uint8_t> out(length);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), int(password.size()), salt.data(), int(salt.size()),
                    iterations, EVP_sha1(), int(length), out.data());
  return out;
}

namespace {

// AES-128-GCM over each datagram: nonce, ciphertext, tag. The tag authenticates, so there is
// no checksum.
class gcmCrypt final : public BlockCrypt {
public:
  explicit gcmCrypt(std::span<const uint8_t> key) : key_(key.begin(), key.end()) {
    enc_.reset(EVP_CIPHER_CTX_new());
    dec_.reset(EVP_CIPHER_CTX_new());
    // The cipher and key are set once here; Seal and Open then pass just a nonce, which keeps the
    // key schedule.
    EVP_EncryptInit_ex(enc_.get(), EVP_aes_128_gcm(), nullptr, key_.data(), nullptr);
    EVP_DecryptInit_ex(dec_.get(), EVP_aes_128_gcm(), nullptr, key_.data(), nullptr);
  }
  // Seal and Open below do the whole work, so the in-place hooks have nothing to do.
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
  size_t HeaderSize() const override { return kNonce; }
  size_t TrailerSize() const override { return kTag; }
  void Seal(std::span<uint8_t> p) override {
    // The caller must have left 12 bytes in front of the body and 16 behind it. A 100-byte packet
    // holds 72 bytes of body, one of 28 holds an empty body, and a shorter one is left untouched.
    if (p.size() < kNonce + kTag) return;
    // GCM must not use a nonce twice under one key, so a new one is drawn for each packet and sent
    // at its front.
    RAND_bytes(p.data(), int(kNonce));
    int n = 0;
    auto body = p.subspan(kNonce, p.size() - kNonce - kTag);
    EVP_EncryptInit_ex(enc_.get(), nullptr, nullptr, nullptr, p.data());
    EVP_EncryptUpdate(enc_.get(), body.data(), &n, body.data(), int(body.size()));
    EVP_EncryptFinal_ex(enc_.get(), body.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(enc_.get(), EVP_CTRL_GCM_GET_TAG, int(kTag), p.data() + p.size() - kTag);
  }
  std::optional<std::span<uint8_t>> Open(std::span<uint8_t> p) override {
    if (p.size() < kNonce + kTag) return std::nullopt;
    int n = 0;
    auto body = p.subspan(kNonce, p.size() - kNonce - kTag);
    if (EVP_DecryptInit_ex(dec_.get(), nullptr, nullptr, nullptr, p.data()) != 1) return std::nullopt;
    if (EVP_DecryptUpdate(dec_.get(), body.data(), &n, body.data(), int(body.size())) != 1) return std::nullopt;
    // The expected tag must be in place before the final call, which is the step that compares it.
    if (EVP_CIPHER_CTX_ctrl(dec_.get(), EVP_CTRL_GCM_SET_TAG, int(kTag), p.data() + p.size() - kTag) != 1)
      return std::nullopt;
    // The body has already been decrypted in place by now, so after a mismatch the packet holds
    // unverified bytes that must not be used.
    if (EVP_DecryptFinal_ex(dec_.get(), body.data() + n, &n) != 1) return std::nullopt;
    return body;
  }

private:
  static constexpr size_t kNonce = 12, kTag = 16;
  std::vector<uint8_t> key_;
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> enc_, dec_;
};

}  // namespace

namespace {

Result<BlockCryptPtr> makeAesGcm(std::span<const uint8_t> key) {
  if (key.size() != 16) return Fail("kcp crypt: aes-gcm needs a 16-byte key");
  return BlockCryptPtr(std::make_unique<gcmCrypt>(key));
}
Result<BlockCryptPtr> makeNone(std::span<const uint8_t>) { return BlockCryptPtr(std::make_unique<noneCrypt>()); }
// Takes a key of whatever length, because PBKDF2 stretches it to the table's size. Both ends must
// use the same salt, iteration count and hash to get the same table.
Result<BlockCryptPtr> makeXor(std::span<const uint8_t> key) {
  auto salt = std::as_bytes(std::span(kXorSalt.data(), kXorSalt.size()));
  return BlockCryptPtr(std::make_unique<xorCrypt>(
      Pbkdf2Sha1(key, std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()), 32, kXorTableSize)));
}
Result<BlockCryptPtr> makeTea(std::span<const uint8_t> key) {
  if (key.size() != 16) return Fail("kcp crypt: tea needs a 16-byte key");
  return BlockCryptPtr(std::make_unique<cfbBlock>(teaBlock(key), 8));
}
Result<BlockCryptPtr> makeXtea(std::span<const uint8_t> key) {
  if (key.size() != 16) return Fail("kcp crypt: xtea needs a 16-byte key");
  return BlockCryptPtr(std::make_unique<cfbBlock>(xteaBlock(key), 8));
}
Result<BlockCryptPtr> makeTwofish(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return Fail("kcp crypt: twofish needs a 16, 24 or 32-byte key");
  // Held by a shared_ptr, so copies of the callable share one key schedule, which lives as long as
  // the crypt using it.
  auto tf = std::make_shared<Twofish>(key);
  return BlockCryptPtr(std::make_unique<cfbBlock>([tf](uint8_t* b) { tf->Encrypt(b); }, 16));
}
Result<BlockCryptPtr> makeSalsa20(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail("kcp crypt: salsa20 needs a 32-byte key");
  return BlockCryptPtr(std::make_unique<salsa20Crypt>(key));
}
// Neither this maker nor the next two check the key length; init() puts it to OpenSSL, and a
// refusal comes back from evp() as an error.
Result<BlockCryptPtr> make3des(std::span<const uint8_t> key) { return evp("DES-EDE3-CFB", key); }
Result<BlockCryptPtr> makeCast5(std::span<const uint8_t> key) { return evp("CAST5-CFB", key); }
Result<BlockCryptPtr> makeBlowfish(std::span<const uint8_t> key) { return evp("BF-CFB", key); }
Result<BlockCryptPtr> makeAes(std::span<const uint8_t> key) {
  switch (key.size()) {
    case 16: return evp("AES-128-CFB", key);
    case 24: return evp("AES-192-CFB", key);
    case 32: return evp("AES-256-CFB", key);
    default: return Fail("kcp crypt: aes needs a 16, 24 or 32-byte key");
  }
}

using CryptMaker = Result<BlockCryptPtr> (*)(std::span<const uint8_t> key);
struct CryptKind {
  std::string_view name;
  CryptMaker make;
};
// Every kind NewBlockCrypt makes, by name.
constexpr CryptKind kCryptKinds[] = {
    {"aes-gcm", &makeAesGcm}, {"none", &makeNone},       {"xor", &makeXor},         {"tea", &makeTea},
    {"xtea", &makeXtea},      {"twofish", &makeTwofish}, {"salsa20", &makeSalsa20}, {"3des", &make3des},
    {"cast5", &makeCast5},    {"blowfish", &makeBlowfish}, {"aes", &makeAes},
};

}  // namespace

Result<BlockCryptPtr> NewBlockCrypt(const std::string& kind, std::span<const uint8_t> key) {
  for (const auto& k : kCryptKinds) {
    // The match is exact, including case. Each maker sets its own rule for the key's length, so
    // the caller has to pass the length that its kind expects.
    if (k.name == kind) return k.make(key);
  }
  return Failf("kcp crypt: {} is not available", kind);
}

std::vector<std::string> BlockCryptKinds() {
  std::vector<std::string> names;
  for (const auto& k : kCryptKinds) names.emplace_back(k.name);
  return names;
}

uint32_t Crc32Reflected(std::span<const uint8_t> data, uint32_t poly) {
  // One table per polynomial, built on first use.
  static const auto make = [](uint32_t p) {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Runs one byte through eight shift steps, lowest bit first. For i = 0x80, seven plain
      // shifts leave 1 and the eighth gives p itself.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? p ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  };
  static const std::array<uint32_t, 256> ieee = make(0xEDB88320u);
  static const std::array<uint32_t, 256> castagnoli = make(0x82F63B78u);
  // poly serves to choose between the two prepared tables and does not enter the calculation
  // below.
  const auto& t = poly == 0xEDB88320u ? ieee : castagnoli;
  uint32_t c = 0xffffffffu;
  for (uint8_t b : data) c = t[(c ^ b) & 0xff] ^ (c >> 8);
  // Empty data gives 0, as the starting value is all ones and is inverted here.
  return ~c;
}

uint32_t Crc32Ieee(std::span<const uint8_t> data) { return Crc32Reflected(data, 0xEDB88320u); }

// The packet must be at least kCryptHeaderSize long, with the body already in place behind the
// header, which this fills in.
void BlockCrypt::Seal(std::span<uint8_t> packet) {
  BlockCrypt& crypt = *this;
  // CFB starts each datagram from the same vector, so these random bytes at the front are what
  // makes equal bodies encrypt differently.
  RAND_bytes(packet.data(), int(kNonceSize));
  const uint32_t sum = Crc32Ieee(packet.subspan(kCryptHeaderSize));
  // The checksum covers the plain body without the nonce, so it is stored before encryption,
  // lowest byte first: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) packet[kNonceSize + size_t(i)] = uint8_t(sum >> (8 * i));
  crypt.Encrypt(packet);
}

std::optional<std::span<uint8_t>> BlockCrypt::Open(std::span<uint8_t> packet) {
  BlockCrypt& crypt = *this;
  if (packet.size() < kCryptHeaderSize) return std::nullopt;
  // Decrypts in place, so the packet's original bytes are gone even if the checksum then fails.
  crypt.Decrypt(packet);
  const uint8_t* c = packet.data() + kNonceSize;
  const uint32_t want = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
  auto body = packet.subspan(kCryptHeaderSize);
  if (Crc32Ieee(body) != want) return std::nullopt;
  // A view into packet, valid as long as that memory is. A packet of just the header gives an
  // empty body when its stored checksum is 0.
  return body;
}

}  // namespace lunvo::transport::kcptun
