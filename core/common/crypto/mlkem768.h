#pragma once
// ML-KEM-768, the module-lattice key encapsulation of FIPS 203: the post-quantum half of the
// TLS 1.3 group X25519MLKEM768.
//
// A client makes a DecapsulationKey, sends its 1184-byte encapsulation key, receives a
// 1088-byte ciphertext and gets the 32-byte shared secret from Decapsulate. A server runs
// Encapsulate on the client's key and sends the ciphertext. Work on secrets (decryption, the
// re-encryption check, the choice of the returned key) takes the same time whatever their
// values; the public matrix is sampled by rejection, which only depends on public bytes.
//
// Decapsulation never reports a bad ciphertext: a ciphertext that does not re-encrypt to
// itself gives the implicit-rejection key SHAKE256(z || c), which the peer cannot know, so the
// protocol fails later at its own key confirmation (TLS: Finished).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/base/error.h"

namespace lunvo::common::crypto::mlkem768 {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;  // FIPS 203 expanded form
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 32;  // each of d, z and the encapsulation's m

using EncapsulationKey = std::array<uint8_t, kEncapsulationKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using SharedSecret = std::array<uint8_t, kSharedSecretSize>;
using Seed = std::array<uint8_t, kSeedSize>;

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret shared_secret;
};

// The encapsulation key check (length 1184, every 12-bit coefficient below q = 3329). A server
// must reject a failing key (TLS: illegal_parameter); Encapsulate runs it itself.
[[nodiscard]] Result<void> CheckEncapsulationKey(std::span<const uint8_t> ek);

// A fresh m from the system's random source; fails on a key that does not pass the check.
[[nodiscard]] Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek);
// The same with a given m: deterministic, for known-answer tests and nothing else.
[[nodiscard]] Result<Encapsulation> EncapsulateWithSeed(std::span<const uint8_t> ek, const Seed& m);

// A private key with its public key and the expanded public matrix, so repeated
// decapsulations skip the sampling. Secrets are wiped when it is destroyed. Movable, not copied.
class DecapsulationKey {
public:
  // Fresh d and z from the system's random source.
  [[nodiscard]] static Result<DecapsulationKey> Generate();
  // A key pair made from two 32-byte random inputs (d, z): the same inputs always give the same pair.
  [[nodiscard]] static DecapsulationKey FromSeeds(const Seed& d, const Seed& z);
  // The 2400-byte expanded form; refused when its length is wrong or the hash of the embedded
  // encapsulation key does not match (the decapsulation key check).
  [[nodiscard]] static Result<DecapsulationKey> FromBytes(std::span<const uint8_t> dk);

  DecapsulationKey(DecapsulationKey&&) noexcept;
  DecapsulationKey& operator=(DecapsulationKey&&) noexcept;
  ~DecapsulationKey();

  const EncapsulationKey& PublicKey() const;
  // The expanded form, which holds the secret: never log or store it in the clear.
  std::array<uint8_t, kDecapsulationKeySize> Bytes() const;

  SharedSecret Decapsulate(const Ciphertext& c) const;
  // Fails only on a ciphertext that is not 1088 bytes long.
  [[nodiscard]] Result<SharedSecret> Decapsulate(std::span<const uint8_t> c) const;

  struct State;

private:
  explicit DecapsulationKey(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace lunvo::common::crypto::mlkem768
