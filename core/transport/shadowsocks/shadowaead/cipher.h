#pragma once
// The AEAD form of Shadowsocks: a per-direction subkey derived from a random salt with
// HKDF-SHA1 ("ss-subkey"), and the AEAD constructions the methods use. Crypto comes from
// OpenSSL (AES-GCM, AES-CCM, ChaCha20-Poly1305) and libsodium (XChaCha20-Poly1305).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/base/error.h"

namespace lunvo::transport::shadowsocks::shadowaead {

// An authenticated cipher keyed once; one object serves one direction of one stream (or one
// datagram), so it keeps its library context between calls.
class Aead {
public:
  virtual ~Aead() = default;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const = 0;  // the tag length
  // Writes the ciphertext and tag of in to out (out.size() == in.size() + Overhead()); out may
  // start at in.data() (in place).
  virtual Result<void> Seal(std::span<std::byte> out, std::span<const uint8_t> nonce, std::span<const std::byte> in) = 0;
  // Verifies and decrypts in (ciphertext and tag) into out (out.size() == in.size() -
  // Overhead()); out may start at in.data(). A wrong tag is ErrOpen().
  virtual Result<void> Open(std::span<std::byte> out, std::span<const uint8_t> nonce, std::span<const std::byte> in) = 0;
};
using AeadPtr = std::unique_ptr<Aead>;

// "cipher: message authentication failed".
const Error& ErrOpen();
// "key size error: need <n> bytes".
Error KeySizeError(size_t need);

// A method with its master key.
class Cipher {
public:
  virtual ~Cipher() = default;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
  virtual Result<AeadPtr> Encrypter(std::span<const uint8_t> salt) const = 0;
  virtual Result<AeadPtr> Decrypter(std::span<const uint8_t> salt) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// The constructors of the classic methods; the key is copied.
Result<CipherPtr> AESGCM(std::span<const uint8_t> psk);
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk);
// ChaCha20-Poly1305's construction with 8 ChaCha rounds.
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk);
// Interoperable peers build "xchacha8" with the full 20 rounds: so do we.
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk);

// A keyed AEAD by construction name, for ciphers that derive their keys differently.
enum class Construction { AesGcm, AesCcm, Chacha20Poly1305, XChacha20Poly1305, Chacha8Poly1305 };
Result<AeadPtr> NewAead(Construction c, std::span<const uint8_t> key);

// HKDF-SHA1(ikm = key, salt, info = "ss-subkey") of key.size() bytes.
Result<std::vector<uint8_t>> DeriveSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);

// Adds one to nonce as a little-endian number (a carry out of the last byte is dropped).
inline void Increment(std::span<uint8_t> nonce) {
  for (auto& b : nonce) {
    if (++b != 0) return;
  }
}

}  // namespace lunvo::transport::shadowsocks::shadowaead
