#pragma once
// HPKE (RFC 9180) in base mode with DHKEM(X25519, HKDF-SHA256) and HKDF-SHA256, sealing with
// AES-128-GCM or ChaCha20-Poly1305: what Encrypted Client Hello needs.
//
// Sender:    auto s = SetupBaseS(suite, recipient_public_key, info);
//            send s->enc; each s->context.Seal(aad, plaintext) uses the next sequence number.
// Recipient: auto ctx = SetupBaseR(suite, enc, recipient_private_key, info);
//            ctx->Open(aad, ciphertext), in the sender's order.
// Both sides get the same Export(exporter_context, length).
//
// A context seals or opens, never both (a sender's context refuses Open and a recipient's
// refuses Seal): the sequence numbers of the two directions would otherwise reuse nonces. A
// failed Open leaves the sequence number where it was, so the next message can still open.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/base/error.h"
#include "common/crypto/x25519.h"

namespace lunvo::common::crypto::hpke {

// Registry numbers (RFC 9180 section 7).
inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
enum class Aead : uint16_t { Aes128Gcm = 0x0001, ChaCha20Poly1305 = 0x0003 };

inline constexpr std::size_t kEncSize = 32;  // the X25519 ephemeral public key
inline constexpr std::size_t kTagSize = 16;  // a ciphertext is the plaintext's length plus this

struct Suite {
  uint16_t kdf = kKdfHkdfSha256;
  Aead aead = Aead::Aes128Gcm;
};

// The suite for a KDF and AEAD pair read off the wire (an ECHConfig's cipher suites), or none
// when this implementation does not offer it. The KEM is always DHKEM(X25519, HKDF-SHA256).
std::optional<Suite> SuiteFor(uint16_t kdf_id, uint16_t aead_id);

// "hpke: open failed": a ciphertext that does not authenticate (wrong key, aad, order or bytes).
const Error& ErrOpen();

class Context {
public:
  enum class Role { Sender, Recipient };

  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

  // Encrypts with the next sequence number; the result is plaintext length + 16 bytes.
  [[nodiscard]] Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
  // Decrypts the next message; ErrOpen() when it does not authenticate.
  [[nodiscard]] Result<std::vector<uint8_t>> Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext);
  // A secret of the given length (at most 255 * 32) bound to this context and exporter_context.
  [[nodiscard]] Result<std::vector<uint8_t>> Export(std::span<const uint8_t> exporter_context, std::size_t length) const;

  // The sequence number of the next message.
  uint64_t Sequence() const { return seq_; }

private:
  friend struct ContextMaker;
  Context(Role role, Aead aead);

  Role role_;
  Aead aead_;
  std::array<uint8_t, 32> key_{};          // 16 bytes used for AES-128-GCM
  std::array<uint8_t, 12> base_nonce_{};
  std::array<uint8_t, 32> exporter_secret_{};
  uint64_t seq_ = 0;
};

struct SenderSetup {
  std::array<uint8_t, kEncSize> enc;  // goes to the recipient with the first message
  Context context;
};

// Fails on a recipient key that is not a usable X25519 public key (or when randomness fails).
[[nodiscard]] Result<SenderSetup> SetupBaseS(const Suite& suite, std::span<const uint8_t> recipient_public_key,
                                             std::span<const uint8_t> info);
// With the ephemeral private key given: deterministic, for known-answer tests.
[[nodiscard]] Result<SenderSetup> SetupBaseSWithEphemeral(const Suite& suite,
                                                          std::span<const uint8_t> recipient_public_key,
                                                          std::span<const uint8_t> info,
                                                          const x25519::Key& ephemeral_private_key);
// Fails on an enc that is not a usable X25519 public key.
[[nodiscard]] Result<Context> SetupBaseR(const Suite& suite, std::span<const uint8_t> enc,
                                         const x25519::Key& recipient_private_key, std::span<const uint8_t> info);

struct KeyPair {
  x25519::Key private_key;
  x25519::Key public_key;
};
// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256): a key pair from input keying material.
[[nodiscard]] Result<KeyPair> DeriveKeyPair(std::span<const uint8_t> ikm);

}  // namespace lunvo::common::crypto::hpke
