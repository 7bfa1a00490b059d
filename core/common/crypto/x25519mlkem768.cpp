/*
 * Joins an ML-KEM-768 and an X25519 exchange into one key share and one secret. The client's
 * private halves live in a ClientKey from Generate or FromKeys until Finish; the server keeps
 * nothing between calls, since Respond draws its randomness and hands it to RespondWithSeeds. Both
 * receiving paths compare the share's length first, so the fixed-offset splits that follow stay in
 * range.
 */
#include "common/crypto/x25519mlkem768.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace lunvo::common::crypto::x25519mlkem768 {
namespace {

constexpr std::size_t kMlkemSecret = mlkem768::kSharedSecretSize;

// The cause adds only its message text; callers match the result against ErrInvalidKeyShare().
Error invalid(const Error& cause) { return Errorf("%w: {}", ErrInvalidKeyShare(), cause.message()); }

// The inner copy returns the position after k's 32 bytes, where the outer one writes dh: 32 + 32
// fills the 64.
SharedSecret combine(const mlkem768::SharedSecret& k, const x25519::Key& dh) {
  SharedSecret out;
  std::copy(dh.begin(), dh.end(), std::copy(k.begin(), k.end(), out.begin()));
  return out;
}

}  // namespace

const Error& ErrInvalidKeyShare() {
  // Allocated once and not deleted, so the reference stays valid even during static destruction.
  static const Error& err = *new Error(Error::New("X25519MLKEM768: invalid key share"));
  return err;
}

ClientKey::ClientKey(mlkem768::DecapsulationKey&& mlkem, const x25519::Key& x25519_private,
                     const x25519::Key& x25519_public)
    : mlkem_(std::move(mlkem)), x25519_private_(x25519_private) {
  // Read from the member: the mlkem parameter has already been moved from.
  const auto& ek = mlkem_.PublicKey();
  std::copy(x25519_public.begin(), x25519_public.end(), std::copy(ek.begin(), ek.end(), share_.begin()));
}

ClientKey::~ClientKey() { OPENSSL_cleanse(x25519_private_.data(), x25519_private_.size()); }

Result<ClientKey> ClientKey::Generate() {
  auto mlkem = mlkem768::DecapsulationKey::Generate();
  if (!mlkem) return Fail(mlkem.error());
  auto x = x25519::GeneratePrivateKey();
  if (!x) return Fail(x.error());
  auto key = FromKeys(*std::move(mlkem), *x);
  // FromKeys copied the scalar into the ClientKey, so this local copy can go.
  OPENSSL_cleanse(x->data(), x->size());
  return key;
}

Result<ClientKey> ClientKey::FromKeys(mlkem768::DecapsulationKey&& mlkem, const x25519::Key& x25519_private) {
  auto pub = x25519::PublicKey(x25519_private);
  if (!pub) return Fail(pub.error());
  return ClientKey(std::move(mlkem), x25519_private, *pub);
}

Result<SharedSecret> ClientKey::Finish(std::span<const uint8_t> server_share) const {
  if (server_share.size() != kServerShareSize) {
    return Fail(Errorf("%w: server share is {} bytes, want {}", ErrInvalidKeyShare(), server_share.size(), kServerShareSize));
  }
  // Bytes 1088 to 1119, the last 32 of the share.
  auto dh = x25519::SharedSecret(x25519_private_, server_share.subspan(mlkem768::kCiphertextSize));
  if (!dh) return Fail(invalid(dh.error()));
  // The ciphertext's length is already settled and a changed one gives another secret, so a
  // failure here is not wrapped as the peer's fault.
  auto k = mlkem_.Decapsulate(server_share.first(mlkem768::kCiphertextSize));
  if (!k) return Fail(k.error());
  SharedSecret out = combine(*k, *dh);
  OPENSSL_cleanse(dh->data(), dh->size());
  OPENSSL_cleanse(k->data(), kMlkemSecret);
  return out;
}

Result<ServerResult> RespondWithSeeds(std::span<const uint8_t> client_share, const mlkem768::Seed& m,
                                      const x25519::Key& x25519_private) {
  if (client_share.size() != kClientShareSize) {
    return Fail(Errorf("%w: client share is {} bytes, want {}", ErrInvalidKeyShare(), client_share.size(), kClientShareSize));
  }
  const auto ek = client_share.first(mlkem768::kEncapsulationKeySize);
  // Done before any secret is computed, and wrapped because the key came from the peer; the later
  // PublicKey and EncapsulateWithSeed errors pass through unwrapped.
  if (auto ok = mlkem768::CheckEncapsulationKey(ek); !ok) return Fail(invalid(ok.error()));
  auto dh = x25519::SharedSecret(x25519_private, client_share.subspan(mlkem768::kEncapsulationKeySize));
  if (!dh) return Fail(invalid(dh.error()));
  auto pub = x25519::PublicKey(x25519_private);
  if (!pub) return Fail(pub.error());
  auto enc = mlkem768::EncapsulateWithSeed(ek, m);
  if (!enc) return Fail(enc.error());
  ServerResult out;
  std::copy(pub->begin(), pub->end(),
            std::copy(enc->ciphertext.begin(), enc->ciphertext.end(), out.key_share.begin()));
  out.shared_secret = combine(enc->shared_secret, *dh);
  OPENSSL_cleanse(dh->data(), dh->size());
  OPENSSL_cleanse(enc->shared_secret.data(), kMlkemSecret);
  return out;
}

Result<ServerResult> Respond(std::span<const uint8_t> client_share) {
  mlkem768::Seed m;
  auto x = x25519::GeneratePrivateKey();
  if (!x) return Fail(x.error());
  // Any return but 1 means m holds no usable randomness, so it must not reach the encapsulation.
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) return Fail("X25519MLKEM768: random source failed");
  auto out = RespondWithSeeds(client_share, m, *x);
  OPENSSL_cleanse(m.data(), m.size());
  OPENSSL_cleanse(x->data(), x->size());
  return out;
}

}  // namespace lunvo::common::crypto::x25519mlkem768
