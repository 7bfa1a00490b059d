/*
 * Derives the round-3 secret by hashing ML-KEM's decapsulation result with a digest of the
 * ciphertext, passing any length error through.
 */
#include "common/crypto/kyber768draft.h"

#include <openssl/crypto.h>

#include "common/crypto/sha3.h"

namespace lunvo::common::crypto::kyber768draft {

Result<mlkem768::SharedSecret> Decapsulate(const mlkem768::DecapsulationKey& key,
                                           std::span<const uint8_t> ciphertext) {
  auto kbar = key.Decapsulate(ciphertext);
  if (!kbar) return Fail(kbar.error());
  std::array<uint8_t, 32> ct_hash;
  Sha3_256({ciphertext}, ct_hash);
  mlkem768::SharedSecret ss;
  Shake256({*kbar, ct_hash}, ss);
  // Kbar and the public ciphertext together give ss, so Kbar is wiped as a secret.
  OPENSSL_cleanse(kbar->data(), kbar->size());
  return ss;
}

}  // namespace lunvo::common::crypto::kyber768draft
