#pragma once
// Kyber768 round 3, the KEM inside the pre-standard hybrid group X25519Kyber768Draft00 that
// some browser hellos still offer. It shares ML-KEM-768's sizes, key layout and encryption;
// only the derivation of the shared secret differs. A client's key pair is any ML-KEM-768 key
// pair (the server only sees the public key), so only the client's decapsulation lives here:
// for a ciphertext that re-encrypts to itself, ML-KEM's key is Kyber's Kbar, and
// ss = SHAKE256(Kbar || SHA3-256(ct), 32). For one that does not, the result is a key the
// peer cannot know (not Kyber's exact rejection value), so the handshake fails at Finished.

#include <span>

#include "common/base/error.h"
#include "common/crypto/mlkem768.h"

namespace lunvo::common::crypto::kyber768draft {

// Fails only on a ciphertext that is not 1088 bytes long.
[[nodiscard]] Result<mlkem768::SharedSecret> Decapsulate(const mlkem768::DecapsulationKey& key,
                                                         std::span<const uint8_t> ciphertext);

}  // namespace lunvo::common::crypto::kyber768draft
