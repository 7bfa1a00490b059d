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

void loadLegacyProvider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
  });
}

// CFB over an OpenSSL cipher.
class evpCfb final : public BlockCrypt {
public:
  evpCfb(const EVP_CIPHER* cipher, std::span<const uint8_t> key) : cipher_(cipher), key_(key.begin(), key.end()) {}
  ~evpCfb() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  bool init() {
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    for (auto [ctx, e] : {std::pair{enc_, 1}, std::pair{dec_, 0}}) {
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
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kInitialVector.data(), enc);  // every datagram from the start
    EVP_CipherUpdate(ctx, d.data(), &n, d.data(), int(d.size()));
  }
  const EVP_CIPHER* cipher_;
  std::vector<uint8_t> key_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// CFB with 8-byte blocks over a block encryption function (TEA, XTEA).
class cfb64 final : public BlockCrypt {
public:
  using Block = std::function<void(uint8_t*)>;  // encrypts 8 bytes in place
  explicit cfb64(Block b) : block_(std::move(b)) {}
  void Encrypt(std::span<uint8_t> d) override {
    uint8_t tbl[8];
    std::memcpy(tbl, kInitialVector.data(), 8);
    block_(tbl);
    size_t i = 0;
    for (; i + 8 <= d.size(); i += 8) {
      for (int k = 0; k < 8; ++k) d[i + k] ^= tbl[k];
      std::memcpy(tbl, d.data() + i, 8);
      block_(tbl);
    }
    for (size_t k = 0; i + k < d.size(); ++k) d[i + k] ^= tbl[k];
  }
  void Decrypt(std::span<uint8_t> d) override {
    uint8_t tbl[8];
    std::memcpy(tbl, kInitialVector.data(), 8);
    block_(tbl);
    size_t i = 0;
    for (; i + 8 <= d.size(); i += 8) {
      uint8_t next[8];
      std::memcpy(next, d.data() + i, 8);
      for (int k = 0; k < 8; ++k) d[i + k] ^= tbl[k];
      std::memcpy(tbl, next, 8);
      block_(tbl);
    }
    for (size_t k = 0; i + k < d.size(); ++k) d[i + k] ^= tbl[k];
  }

private:
  Block block_;
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

constexpr uint32_t kDelta = 0x9E3779B9;

// TEA with 16 rounds (8 cycles), big-endian words.
cfb64::Block teaBlock(std::span<const uint8_t> key) {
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
cfb64::Block xteaBlock(std::span<const uint8_t> key) {
  std::array<uint32_t, 4> k{};
  for (int i = 0; i < 4; ++i) k[size_t(i)] = be32(key.data() + 4 * i);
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

class salsa20Crypt final : public BlockCrypt {
public:
  explicit salsa20Crypt(std::span<const uint8_t> key) { std::memcpy(key_.data(), key.data(), 32); }
  void Encrypt(std::span<uint8_t> d) override { run(d); }
  void Decrypt(std::span<uint8_t> d) override { run(d); }

private:
  void run(std::span<uint8_t> d) {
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
    const size_t n = std::min(d.size(), table_.size());
    for (size_t i = 0; i < n; ++i) d[i] ^= table_[i];
  }
  std::vector<uint8_t> table_;
};

class noneCrypt final : public BlockCrypt {
public:
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
};

Result<BlockCryptPtr> evp(const char* name, std::span<const uint8_t> key) {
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

std::vector<uint8_t> Pbkdf2Sha1(std::span<const uint8_t> password, std::span<const uint8_t> salt, int iterations,
                                size_t length) {
  std::vector<uint8_t> out(length);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), int(password.size()), salt.data(), int(salt.size()),
                    iterations, EVP_sha1(), int(length), out.data());
  return out;
}

Result<BlockCryptPtr> NewBlockCrypt(const std::string& kind, std::span<const uint8_t> key) {
  if (kind == "none") return BlockCryptPtr(std::make_unique<noneCrypt>());
  if (kind == "xor") {
    auto salt = std::as_bytes(std::span(kXorSalt.data(), kXorSalt.size()));
    return BlockCryptPtr(std::make_unique<xorCrypt>(
        Pbkdf2Sha1(key, std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()), 32, kXorTableSize)));
  }
  if (kind == "tea") {
    if (key.size() != 16) return Fail("kcp crypt: tea needs a 16-byte key");
    return BlockCryptPtr(std::make_unique<cfb64>(teaBlock(key)));
  }
  if (kind == "xtea") {
    if (key.size() != 16) return Fail("kcp crypt: xtea needs a 16-byte key");
    return BlockCryptPtr(std::make_unique<cfb64>(xteaBlock(key)));
  }
  if (kind == "salsa20") {
    if (key.size() != 32) return Fail("kcp crypt: salsa20 needs a 32-byte key");
    return BlockCryptPtr(std::make_unique<salsa20Crypt>(key));
  }
  if (kind == "3des") return evp("DES-EDE3-CFB", key);
  if (kind == "cast5") return evp("CAST5-CFB", key);
  if (kind == "blowfish") return evp("BF-CFB", key);
  if (kind == "aes") {
    switch (key.size()) {
      case 16: return evp("AES-128-CFB", key);
      case 24: return evp("AES-192-CFB", key);
      case 32: return evp("AES-256-CFB", key);
      default: return Fail("kcp crypt: aes needs a 16, 24 or 32-byte key");
    }
  }
  return Failf("kcp crypt: {} is not available", kind);
}

uint32_t Crc32Reflected(std::span<const uint8_t> data, uint32_t poly) {
  // One table per polynomial, built on first use.
  static const auto make = [](uint32_t p) {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? p ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  };
  static const std::array<uint32_t, 256> ieee = make(0xEDB88320u);
  static const std::array<uint32_t, 256> castagnoli = make(0x82F63B78u);
  const auto& t = poly == 0xEDB88320u ? ieee : castagnoli;
  uint32_t c = 0xffffffffu;
  for (uint8_t b : data) c = t[(c ^ b) & 0xff] ^ (c >> 8);
  return ~c;
}

uint32_t Crc32Ieee(std::span<const uint8_t> data) { return Crc32Reflected(data, 0xEDB88320u); }

void SealPacket(BlockCrypt& crypt, std::span<uint8_t> packet) {
  RAND_bytes(packet.data(), int(kNonceSize));
  const uint32_t sum = Crc32Ieee(packet.subspan(kCryptHeaderSize));
  for (int i = 0; i < 4; ++i) packet[kNonceSize + size_t(i)] = uint8_t(sum >> (8 * i));
  crypt.Encrypt(packet);
}

std::optional<std::span<uint8_t>> OpenPacket(BlockCrypt& crypt, std::span<uint8_t> packet) {
  if (packet.size() < kCryptHeaderSize) return std::nullopt;
  crypt.Decrypt(packet);
  const uint8_t* c = packet.data() + kNonceSize;
  const uint32_t want = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
  auto body = packet.subspan(kCryptHeaderSize);
  if (Crc32Ieee(body) != want) return std::nullopt;
  return body;
}

}  // namespace lunvo::transport::kcptun
