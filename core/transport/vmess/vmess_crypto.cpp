/*
 * Computes the hashes, key derivations, sealed request header and ciphers a VMess exchange is
 * built from. OpenSSL supplies MD5, SHA-256, HMAC-MD5 and the ciphers, while the HMAC chain, the
 * checksums and SHAKE128 are worked out by hand. For a sealed header the command key goes through
 * KDF into CreateAuthID, whose 16 bytes both open the output and feed the keys and nonces of the
 * two sealed parts. Shake128 and AesCfb are streams that move forward with each call, so both ends
 * must process the same bytes in the same order. Aead keeps only its key between calls and takes a
 * nonce for each one.
 */
#include "transport/vmess/vmess_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace lunvo::transport::vmess {

Key16 Md5(std::span<const uint8_t> b) {
  Key16 out{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  SHA256(b.data(), b.size(), out.data());
  return out;
}

Key16 HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  Key16 out{};
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &n);
  return out;
}

Key16 CmdKey(const Key16& uuid) {
  static constexpr std::string_view kSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  Bytes b(uuid.begin(), uuid.end());
  b.insert(b.end(), kSalt.begin(), kSalt.end());
  return Md5(b);
}

namespace {

// The hash of level `level` of the chain: level 0 is SHA-256, level k+1 is HMAC over level k
// keyed with keys[k]. Block size 64 and output 32 at every level.
Bytes chainHash(const std::vector<std::string_view>& keys, size_t level, std::span<const uint8_t> msg) {
  // The recursion ends here. Each level above runs the one below twice, inner then outer, so the
  // work doubles per level: three path elements make four levels and at least 16 SHA-256 runs.
  if (level == 0) {
    auto d = Sha256(msg);
    return Bytes(d.begin(), d.end());
  }
  std::string_view k = keys[level - 1];
  Bytes key(k.begin(), k.end());
  // As in plain HMAC, a key longer than the block is hashed first, here by the level below, since
  // that is this level's hash; the 32-byte result is then zero-filled to 64.
  if (key.size() > 64) key = chainHash(keys, level - 1, key);
  key.resize(64, 0);
  Bytes inner(64 + msg.size());
  for (size_t i = 0; i < 64; ++i) inner[i] = key[i] ^ 0x36;
  std::copy(msg.begin(), msg.end(), inner.begin() + 64);
  Bytes ih = chainHash(keys, level - 1, inner);
  Bytes outer(64 + ih.size());
  for (size_t i = 0; i < 64; ++i) outer[i] = key[i] ^ 0x5C;
  std::copy(ih.begin(), ih.end(), outer.begin() + 64);
  return chainHash(keys, level - 1, outer);
}

}  // namespace

Bytes KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
  // The fixed label sits at index 0 and so keys the innermost HMAC, while the last path element
  // keys the outermost. Reordering the path changes the result. The key argument is the message of
  // the chain, not an HMAC key.
  std::vector<std::string_view> keys{"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  return chainHash(keys, keys.size(), key);
}

Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
  Bytes k = KDF(key, path);
  Key16 out{};
  std::copy_n(k.begin(), 16, out.begin());
  return out;
}

uint32_t Fnv1a32(std::span<const uint8_t> b) {
  // Empty input returns this starting value unchanged. The XOR comes before the multiplication,
  // which is what sets FNV-1a apart from FNV-1, and the product wraps modulo 2^32.
  uint32_t h = 2166136261u;
  for (uint8_t c : b) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t Crc32(std::span<const uint8_t> b) {
  // Built once, on the first call, from the bit-reversed CRC-32 polynomial; every later call only
  // reads it.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) c = table[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Key16 CreateAuthID(const Key16& cmd_key, int64_t unix_time, std::array<uint8_t, 4> rand) {
  Key16 plain{};
  // Big-endian: i = 0 takes the top byte (shift 56) and i = 7 the lowest (shift 0). A time of
  // 1700000000 gives 00 00 00 00 65 53 F1 00.
  for (int i = 0; i < 8; ++i) plain[i] = uint8_t(uint64_t(unix_time) >> (56 - 8 * i));
  std::copy(rand.begin(), rand.end(), plain.begin() + 8);
  const uint32_t crc = Crc32(std::span(plain).first(12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = uint8_t(crc >> (24 - 8 * i));
  const Key16 key = KDF16(cmd_key, {"AES Auth ID Encryption"});
  Key16 out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // The plaintext is exactly one AES block, so it needs no padding and the update call alone
  // yields all 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Bytes SealAEADHeader(const Key16& cmd_key, std::span<const uint8_t> header, int64_t unix_time,
                     std::array<uint8_t, 4> rand, std::array<uint8_t, 8> nonce) {
  const Key16 auth = CreateAuthID(cmd_key, unix_time, rand);
  // These views pass raw bytes as path elements. The explicit lengths matter because the bytes may
  // include zeros, and the arrays must outlive the KDF calls below.
  const std::string_view a(reinterpret_cast<const char*>(auth.data()), 16);
  const std::string_view n(reinterpret_cast<const char*>(nonce.data()), 8);
  Bytes out(auth.begin(), auth.end());
  out.resize(16 + 18);
  // Counts the plaintext header without its tag, high byte first: 300 bytes give 01 2C. Two bytes
  // limit a header to 65535.
  const std::array<uint8_t, 2> len{uint8_t(header.size() >> 8), uint8_t(header.size())};
  {
    // The length and the header use different labels, so they never share a key and nonce
    // derivation. Both are tied to this auth id and connection nonce, and the auth id is also the
    // associated data of each seal.
    const Key16 k = KDF16(cmd_key, {"VMess Header AEAD Key_Length", a, n});
    const Bytes iv = KDF(cmd_key, {"VMess Header AEAD Nonce_Length", a, n});
    Aead aead(AeadKind::kAes128Gcm, k);
    aead.Seal(std::span<const uint8_t, 12>(iv.data(), 12), auth, len, out.data() + 16);
  }
  // Sent in clear, because a reader needs these 8 bytes to derive even the length key, although
  // they follow the sealed length.
  out.insert(out.end(), nonce.begin(), nonce.end());
  // This offset is 42 (16 + 18 + 8), so the whole output is the header size plus 58.
  const size_t at = out.size();
  out.resize(at + header.size() + 16);
  {
    const Key16 k = KDF16(cmd_key, {"VMess Header AEAD Key", a, n});
    const Bytes iv = KDF(cmd_key, {"VMess Header AEAD Nonce", a, n});
    Aead aead(AeadKind::kAes128Gcm, k);
    aead.Seal(std::span<const uint8_t, 12>(iv.data(), 12), auth, header, out.data() + at);
  }
  return out;
}

// ---- SHAKE128 (Keccak-f[1600], rate 168) ----

namespace {
constexpr size_t kRate = 168;
constexpr uint64_t kRC[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL, 0x000000000000808BULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008AULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000AULL, 0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr int kRot[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

// Rho and pi as one table each, worked out at compile time from their definitions: lane
// x + 5y moves to y + 5((2x + 3y) mod 5), rotated by kRot[x + 5y]. With the fixed-size loops
// unrolled, a permutation costs a fraction of the index arithmetic done per round.
struct RhoPi {
  int dst[25];
  int rot[25];
};
constexpr RhoPi kRhoPi = [] {
  RhoPi t{};
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) {
      t.dst[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
      t.rot[x + 5 * y] = kRot[x + 5 * y];
    }
  }
  return t;
}();

// The masks keep both shift counts within 0 to 63. For s = 0, which kRot contains, a plain 64 - s
// would shift by 64, which is undefined; here both halves are x.
inline uint64_t rotl(uint64_t x, int s) { return (x << (s & 63)) | (x >> ((64 - s) & 63)); }

void keccakF(std::array<uint64_t, 25>& st) {
  uint64_t* a = st.data();
  for (uint64_t rc : kRC) {
    uint64_t c[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    // Theta: the column parities in c are complete before any lane changes. (x + 4) % 5 means x -
    // 1 without going negative.
    for (int x = 0; x < 5; ++x) {
      const uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      a[x] ^= d;
      a[x + 5] ^= d;
      a[x + 10] ^= d;
      a[x + 15] ^= d;
      a[x + 20] ^= d;
    }
#pragma GCC unroll 25
    // Writing into b keeps lanes not yet read from being overwritten. Lane 1, for example, is
    // rotated by 1 and lands in lane 10.
    for (int i = 0; i < 25; ++i) b[kRhoPi.dst[i]] = rotl(a[i], kRhoPi.rot[i]);
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      // Chi reads only from b, so a lane already updated in this row cannot affect its neighbours.
      a[y] = b[y] ^ (~b[y + 1] & b[y + 2]);
      a[y + 1] = b[y + 1] ^ (~b[y + 2] & b[y + 3]);
      a[y + 2] = b[y + 2] ^ (~b[y + 3] & b[y + 4]);
      a[y + 3] = b[y + 3] ^ (~b[y + 4] & b[y]);
      a[y + 4] = b[y + 4] ^ (~b[y] & b[y + 1]);
    }
    a[0] ^= rc;
  }
}

// Bytes fill each lane from the low end whatever the host's byte order: byte 10 is bits 16 to 23
// of lane 1.
inline void xorByte(std::array<uint64_t, 25>& st, size_t i, uint8_t v) { st[i / 8] ^= uint64_t(v) << (8 * (i % 8)); }
inline uint8_t getByte(const std::array<uint64_t, 25>& st, size_t i) { return uint8_t(st[i / 8] >> (8 * (i % 8))); }
}  // namespace

Shake128::Shake128(std::span<const uint8_t> seed) {
  size_t i = 0;
  for (uint8_t b : seed) {
    xorByte(st_, i++, b);
    if (i == kRate) {
      keccakF(st_);
      i = 0;
    }
  }
  // SHAKE's suffix and first padding bit, followed by the last padding bit at the end of the
  // block. When 167 bytes are pending both land on the same byte, which is why they are XORed in.
  // A seed of exactly 168 bytes leaves i at 0, so the padding gets a block of its own.
  xorByte(st_, i, 0x1F);
  xorByte(st_, kRate - 1, 0x80);
  keccakF(st_);
  pos_ = 0;
}

void Shake128::Squeeze(std::span<uint8_t> out) {
  for (auto& b : out) {
    // The next block is computed only when another byte is wanted, so the output does not depend
    // on how calls are split.
    if (pos_ == kRate) {
      keccakF(st_);
      pos_ = 0;
    }
    b = getByte(st_, pos_++);
  }
}

uint16_t Shake128::Next16() {
  std::array<uint8_t, 2> b{};
  Squeeze(b);
  return uint16_t((b[0] << 8) | b[1]);
}

// ---- AEAD ----

struct Aead::Impl {
  const EVP_CIPHER* cipher;
  std::array<uint8_t, 32> key{};
  // Separate contexts let Seal and Open alternate without setting up the key again. Each call
  // changes its context, so two threads must not run the same operation on one object at once.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

Aead::Aead(AeadKind kind, std::span<const uint8_t> key16) : impl_(std::make_unique<Impl>()) {
  if (kind == AeadKind::kAes128Gcm) {
    impl_->cipher = EVP_aes_128_gcm();
    std::copy_n(key16.begin(), 16, impl_->key.begin());
  } else {
    impl_->cipher = EVP_chacha20_poly1305();
    const Key16 a = Md5(key16.first(16));
    const Key16 b = Md5(a);
    std::copy(a.begin(), a.end(), impl_->key.begin());
    std::copy(b.begin(), b.end(), impl_->key.begin() + 16);
  }
  EVP_EncryptInit_ex(impl_->enc, impl_->cipher, nullptr, impl_->key.data(), nullptr);
  EVP_DecryptInit_ex(impl_->dec, impl_->cipher, nullptr, impl_->key.data(), nullptr);
}

Aead::~Aead() = default;

void Aead::Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                uint8_t* out) {
  EVP_CIPHER_CTX* c = impl_->enc;
  int n = 0;
  // Null cipher and key keep what the constructor set and replace only the nonce. The caller must
  // never repeat a nonce for different messages under one key.
  EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data());
  if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &n, ad.data(), int(ad.size()));
  if (!plaintext.empty()) EVP_EncryptUpdate(c, out, &n, plaintext.data(), int(plaintext.size()));
  EVP_EncryptFinal_ex(c, out + plaintext.size(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out + plaintext.size());
}

bool Aead::Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                uint8_t* out) {
  // Anything shorter has no room for a tag. Exactly 16 bytes is a valid empty message whose tag is
  // still checked.
  if (ciphertext.size() < 16) return false;
  const size_t n_plain = ciphertext.size() - 16;
  EVP_CIPHER_CTX* c = impl_->dec;
  int n = 0;
  EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data());
  if (!ad.empty()) EVP_DecryptUpdate(c, nullptr, &n, ad.data(), int(ad.size()));
  if (n_plain > 0) EVP_DecryptUpdate(c, out, &n, ciphertext.data(), int(n_plain));
  std::array<uint8_t, 16> tag{};
  std::copy_n(ciphertext.data() + n_plain, 16, tag.begin());
  // The expected tag must be set before the final call, which compares it. By then out already
  // holds decrypted bytes, so a caller must discard them when the result is false.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
  return EVP_DecryptFinal_ex(c, out + n_plain, &n) == 1;
}

struct AesCfb::Impl {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

AesCfb::AesCfb(const Key16& key, const Key16& iv, bool encrypt) : impl_(std::make_unique<Impl>()) {
  // The context carries the cipher feedback from one Apply to the next, so data may be split at
  // any byte with the same result.
  EVP_CipherInit_ex(impl_->ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
}
AesCfb::~AesCfb() = default;

void AesCfb::Apply(std::span<uint8_t> data) {
  int n = 0;
  if (!data.empty()) EVP_CipherUpdate(impl_->ctx, data.data(), &n, data.data(), int(data.size()));
}

}  // namespace lunvo::transport::vmess
