#pragma once
// The cryptographic pieces of the VMess protocol: the user's command key, the nested-HMAC key
// derivation of the AEAD header, the authenticated id, the sealed request header, SHAKE128 for
// chunk-length masks, the body AEADs, and the two checksums the format uses.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace lunvo::transport::vmess {

using Bytes = std::vector<uint8_t>;
using Key16 = std::array<uint8_t, 16>;

// MD5(uuid || "c48619fe-8f02-49e0-b9e9-edf763e17e21").
Key16 CmdKey(const Key16& uuid);

// HMAC chain: HMAC-SHA256 keyed "VMess AEAD KDF", each path element an HMAC over the previous
// one as its hash, applied to key. 32 bytes.
Bytes KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path);
Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::string_view> path);

// AES-128-ECB under KDF16(cmd_key, "AES Auth ID Encryption") of: time (8 bytes big-endian),
// rand (4 bytes), CRC-32 of those 12 bytes.
Key16 CreateAuthID(const Key16& cmd_key, int64_t unix_time, std::array<uint8_t, 4> rand);

// auth id (16) | sealed length (2 + 16) | connection nonce (8) | sealed header (n + 16).
Bytes SealAEADHeader(const Key16& cmd_key, std::span<const uint8_t> header, int64_t unix_time,
                     std::array<uint8_t, 4> rand, std::array<uint8_t, 8> nonce);

uint32_t Fnv1a32(std::span<const uint8_t> b);
uint32_t Crc32(std::span<const uint8_t> b);

// SHAKE128 as a stream: absorb once, squeeze any number of bytes in any steps.
class Shake128 {
public:
  explicit Shake128(std::span<const uint8_t> seed);
  void Squeeze(std::span<uint8_t> out);
  uint16_t Next16();  // two squeezed bytes, big-endian

private:
  std::array<uint64_t, 25> st_{};
  size_t pos_ = 0;  // bytes of the current block already squeezed
};

enum class AeadKind { kAes128Gcm, kChacha20Poly1305 };

// One AEAD key (16 bytes for AES-128-GCM; ChaCha20-Poly1305 keys are derived from the 16-byte
// body key as MD5(k) || MD5(MD5(k))). 12-byte nonces, 16-byte tags.
class Aead {
public:
  Aead(AeadKind kind, std::span<const uint8_t> key16);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  // Writes plaintext.size() + 16 bytes to out.
  void Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
            uint8_t* out);
  // Decrypts in place into out (ciphertext.size() - 16 bytes); false when the tag does not match.
  bool Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
            uint8_t* out);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// AES-128-CFB (the legacy header), encrypting or decrypting as a stream.
class AesCfb {
public:
  AesCfb(const Key16& key, const Key16& iv, bool encrypt);
  ~AesCfb();
  void Apply(std::span<uint8_t> data);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Key16 Md5(std::span<const uint8_t> b);
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> b);
Key16 HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> msg);

}  // namespace lunvo::transport::vmess
