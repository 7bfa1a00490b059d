#pragma once
// The TLS primitives on OpenSSL: the cipher suites we speak, HKDF with TLS labels, the TLS 1.2
// PRF, running transcript hashes and the record AEADs. An AEAD keeps its key schedule for the
// life of the traffic key, so sealing a record costs only the IV set-up and the cipher itself.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <openssl/evp.h>

#include "common/base/error.h"
#include "component/tlsclient/wire.h"

namespace lunvo::component::tlsclient {

enum class AeadKind { AES128GCM, AES256GCM, CHACHA20POLY1305 };

struct Suite {
  uint16_t id;
  bool tls13;
  AeadKind aead;
  const EVP_MD* (*md)();
  bool ecdsa = false;  // TLS 1.2: ECDHE_ECDSA (else ECDHE_RSA)
  size_t KeyLen() const { return aead == AeadKind::AES128GCM ? 16 : 32; }
  size_t HashLen() const { return static_cast<size_t>(EVP_MD_get_size(md())); }
};
// The suite we implement with that number, or null.
const Suite* FindSuite(uint16_t id);

// HKDF-Extract(salt, ikm).
Bytes HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// HKDF-Expand-Label of RFC 8446 7.1 ("tls13 " prefix).
Bytes HkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length);
// Plain HKDF-Expand (REALITY and other callers that use their own info).
Bytes HkdfExpand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length);
Bytes Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes Digest(const EVP_MD* md, std::span<const uint8_t> data);
// The TLS 1.2 PRF (P_hash of RFC 5246 5).
Bytes Prf12(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
            std::span<const uint8_t> seed, size_t length);
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// A running hash over the handshake messages. Until the suite is known every message is kept,
// so the hash can start with the negotiated function.
class Transcript {
public:
  void Add(std::span<const uint8_t> msg);
  // Fixes the hash function; the messages kept so far are hashed.
  void SetHash(const EVP_MD* md);
  Bytes Current() const;
  // Every message added so far (TLS 1.2 client signatures sign them, not their hash).
  const Bytes& All() const { return all_; }
  // Replaces the transcript by the synthetic message_hash of a HelloRetryRequest.
  void RestartWithMessageHash();
  const EVP_MD* md() const { return md_; }

private:
  struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  const EVP_MD* md_ = nullptr;
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;
  Bytes kept_;
  Bytes all_;
};

// One direction's record protection.
class Aead {
public:
  // iv is 12 bytes (TLS 1.3, ChaCha in TLS 1.2) or the 4-byte salt of TLS 1.2 AES-GCM.
  Aead(AeadKind kind, std::span<const uint8_t> key, std::span<const uint8_t> iv, bool seal);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  // In place: data holds the plaintext, tag receives 16 bytes.
  bool Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad, std::span<uint8_t> data,
            uint8_t* tag);
  // In place: data holds the ciphertext; false when the tag does not match.
  bool Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad, std::span<uint8_t> data,
            const uint8_t* tag);
  const Bytes& iv() const { return iv_; }

private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Bytes iv_;
};

}  // namespace lunvo::component::tlsclient
