/*
 * Runs X25519 key agreement on raw byte keys through OpenSSL's EVP interface. A private key is
 * plain random bytes; the public key and the shared secret are each computed by loading those
 * bytes into a temporary EVP_PKEY, which its owning pointer frees on every return path. Failures
 * come back as errors, and those caused by the peer's input are built from ErrInvalidPublicKey.
 */
#include "common/crypto/x25519.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace lunvo::common::crypto::x25519 {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyDeleter>;

Pkey privateKey(const Key& key) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
}

}  // namespace

const Error& ErrInvalidPublicKey() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& err = *new Error(Error::New("x25519: invalid peer public key"));
  return err;
}

Result<Key> GeneratePrivateKey() {
  // No clamping is needed here: X25519 fixes the required scalar bits itself whenever the key is
  // used.
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return Fail("x25519: random source failed");
  return key;
}

Result<Key> PublicKey(const Key& private_key) {
  Pkey pkey = privateKey(private_key);
  Key out;
  // In: the room in out; back: the bytes written, hence the comparison afterwards.
  std::size_t n = out.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &n) != 1 || n != out.size()) {
    return Fail("x25519: cannot derive the public key");
  }
  return out;
}

Result<Key> SharedSecret(const Key& private_key, std::span<const uint8_t> peer_public) {
  // Checked before loading, so a wrong length yields ErrInvalidPublicKey rather than the general
  // load failure below.
  if (peer_public.size() != kKeySize) {
    return Fail(Errorf("%w: {} bytes", ErrInvalidPublicKey(), peer_public.size()));
  }
  Pkey mine = privateKey(private_key);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!mine || !peer) return Fail("x25519: cannot load keys");
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  Key out{};
  std::size_t n = out.size();
  const bool derived = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                       EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                       EVP_PKEY_derive(ctx.get(), out.data(), &n) == 1 && n == out.size();
  // OpenSSL itself refuses an all-zero result; the check is repeated here so the refusal does
  // not depend on the library version, and the comparison reads every byte.
  static const Key kZero{};
  // A peer point of small order gives an all-zero secret whatever the private key, so the result
  // would not depend on our key.
  if (!derived || CRYPTO_memcmp(out.data(), kZero.data(), out.size()) == 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(Errorf("%w: no shared secret", ErrInvalidPublicKey()));
  }
  return out;
}

}  // namespace lunvo::common::crypto::x25519
