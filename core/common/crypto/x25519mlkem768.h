#pragma once
// The TLS 1.3 hybrid group X25519MLKEM768 (code point 0x11EC): ML-KEM-768 and X25519 side by
// side, so the handshake stays secret if either one holds.
//
// Wire layout (KeyShareEntry.key_exchange), ML-KEM first although the name puts X25519 first:
//   client share   = ML-KEM encapsulation key (1184) || X25519 public key (32)  = 1216 bytes
//   server share   = ML-KEM ciphertext (1088)        || X25519 public key (32)  = 1120 bytes
//   shared secret  = ML-KEM shared secret (32)       || X25519 shared secret (32) = 64 bytes
// The 64-byte secret goes where TLS 1.3 uses the (EC)DHE secret.
//
// A client: ClientKey::Generate(), put KeyShare() in the hello, then Finish(server share).
// A server: Respond(client share) gives its share and the secret.
// Every failure caused by the peer's bytes (a wrong length, an encapsulation key that fails the
// ML-KEM check, a low-order X25519 key) wraps ErrInvalidKeyShare(): the handshake answers it
// with illegal_parameter. Other failures (the random source) are internal errors.

#include <array>
#include <cstdint>
#include <span>

#include "common/base/error.h"
#include "common/crypto/mlkem768.h"
#include "common/crypto/x25519.h"

namespace lunvo::common::crypto::x25519mlkem768 {

inline constexpr uint16_t kGroupId = 0x11EC;
inline constexpr std::size_t kClientShareSize = mlkem768::kEncapsulationKeySize + x25519::kKeySize;
inline constexpr std::size_t kServerShareSize = mlkem768::kCiphertextSize + x25519::kKeySize;
inline constexpr std::size_t kSharedSecretSize = 64;

using ClientShare = std::array<uint8_t, kClientShareSize>;
using ServerShare = std::array<uint8_t, kServerShareSize>;
using SharedSecret = std::array<uint8_t, kSharedSecretSize>;

const Error& ErrInvalidKeyShare();

// The client's private half of a hybrid key share. Movable, not copied; secrets are wiped.
class ClientKey {
public:
  [[nodiscard]] static Result<ClientKey> Generate();
  // From given keys: deterministic, for known-answer tests.
  [[nodiscard]] static Result<ClientKey> FromKeys(mlkem768::DecapsulationKey&& mlkem,
                                                  const x25519::Key& x25519_private);

  ClientKey(ClientKey&&) noexcept = default;
  ClientKey& operator=(ClientKey&&) noexcept = default;
  ~ClientKey();

  const ClientShare& KeyShare() const { return share_; }
  // The X25519 half alone: a hello whose only X25519 key sits inside the hybrid share uses it
  // where a classic X25519 share's key would serve (REALITY's authentication key).
  const x25519::Key& X25519PrivateKey() const { return x25519_private_; }

  // The shared secret from the server's 1120-byte share.
  [[nodiscard]] Result<SharedSecret> Finish(std::span<const uint8_t> server_share) const;

private:
  ClientKey(mlkem768::DecapsulationKey&& mlkem, const x25519::Key& x25519_private, const x25519::Key& x25519_public);
  mlkem768::DecapsulationKey mlkem_;
  x25519::Key x25519_private_;
  ClientShare share_;
};

struct ServerResult {
  ServerShare key_share;
  SharedSecret shared_secret;
};

[[nodiscard]] Result<ServerResult> Respond(std::span<const uint8_t> client_share);
// With the encapsulation seed m and the X25519 private key given: for known-answer tests.
[[nodiscard]] Result<ServerResult> RespondWithSeeds(std::span<const uint8_t> client_share,
                                                    const mlkem768::Seed& m,
                                                    const x25519::Key& x25519_private);

}  // namespace lunvo::common::crypto::x25519mlkem768
