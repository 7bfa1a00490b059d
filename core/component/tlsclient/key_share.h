#pragma once
// Key-exchange groups of the client: one private key per offered group. A group is made
// through a factory table, so a group whose primitive lives elsewhere (a post-quantum KEM)
// plugs in by registering its factory; nothing else in the handshake names a group's maths.

#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "common/base/error.h"
#include "component/tlsclient/wire.h"

namespace lunvo::component::tlsclient {

inline constexpr uint16_t kGroupP256 = 0x0017;
inline constexpr uint16_t kGroupP384 = 0x0018;
inline constexpr uint16_t kGroupP521 = 0x0019;
inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11ec;
inline constexpr uint16_t kGroupX25519Kyber768Draft00 = 0x6399;

class KeyShare {
public:
  virtual ~KeyShare() = default;
  virtual uint16_t Group() const = 0;
  // The key_exchange bytes of the client's KeyShareEntry.
  virtual std::span<const uint8_t> Public() const = 0;
  // The shared secret from the server's key_exchange; an error for a malformed share (wrong
  // length, point not on the curve, all-zero X25519 result).
  [[nodiscard]] virtual Result<Bytes> Agree(std::span<const uint8_t> peer) = 0;
  // The X25519 private key this share holds (a classic share or a hybrid's X25519 half); null
  // when it holds none.
  virtual EVP_PKEY* X25519Key() const { return nullptr; }
};
using KeySharePtr = std::unique_ptr<KeyShare>;

// A fresh private key for group; an error for a group with no registered factory.
[[nodiscard]] Result<KeySharePtr> NewKeyShare(uint16_t group);
// True when NewKeyShare can make a share for group.
bool HaveKeyShare(uint16_t group);

// A KEM's decapsulation half, as the hybrid groups need it.
class KemDecapsulator {
public:
  virtual ~KemDecapsulator() = default;
  virtual std::span<const uint8_t> EncapsulationKey() const = 0;
  [[nodiscard]] virtual Result<Bytes> Decapsulate(std::span<const uint8_t> ciphertext) = 0;
  // The secret of the pre-standard Kyber768 round 3 for the same key pair (X25519Kyber768Draft00).
  [[nodiscard]] virtual Result<Bytes> DecapsulateKyberDraft(std::span<const uint8_t> ciphertext) = 0;
};

// X25519 and ECDH helpers shared with callers that need a raw key (REALITY).
[[nodiscard]] Result<Bytes> X25519Derive(EVP_PKEY* priv, std::span<const uint8_t> peer_public);

}  // namespace lunvo::component::tlsclient
