/*
 * Creates a fresh private key for a key-exchange group and later turns the server's bytes into the
 * shared secret. NewKeyShare chooses the class; a caller sends Public() and passes the reply to
 * Agree on the same object, because the private key lives only there. HybridShare combines an
 * X25519Share with a KEM key and joins their two secrets. The classic exchanges all end in derive,
 * with X25519 going through X25519Derive for its extra checks. Problems with a peer's share are
 * reported with one common error.
 */
#include "component/tlsclient/key_share.h"

#include <string_view>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/crypto/kyber768draft.h"
#include "common/crypto/mlkem768.h"

namespace lunvo::component::tlsclient {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

Error invalidShare() { return Error::New("tls: invalid server key share"); }

// Borrows both keys. OpenSSL is called twice: with a null buffer to learn the size, then to write
// the secret.
Result<Bytes> derive(EVP_PKEY* priv, EVP_PKEY* peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return Fail(invalidShare());
  }
  Bytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return Fail(invalidShare());
  // The size query may report an upper bound; the second call sets len to the bytes really
  // written.
  out.resize(len);
  return out;
}

// X25519 keys come from a key-generation context made once per thread: making one per key
// costs more than the key itself.
PkeyPtr generate(const char* name) {
  if (std::string_view(name) != "X25519") return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, name));
  // Being thread_local, the context needs no lock. If its setup fails, the null result stays
  // cached for this thread and every later call takes the one-shot route below.
  thread_local PkeyCtxPtr ctx = [] {
    PkeyCtxPtr c(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (c && EVP_PKEY_keygen_init(c.get()) != 1) c.reset();
    return c;
  }();
  // Must start as null so that EVP_PKEY_generate allocates a new key instead of writing into an
  // existing one.
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_generate(ctx.get(), &k) != 1) return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, name));
  return PkeyPtr(k);
}

Bytes x25519Public(EVP_PKEY* k) {
  Bytes pub(32);
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(k, pub.data(), &len);
  return pub;
}

class X25519Share final : public KeyShare {
public:
  X25519Share() : key_(generate("X25519")), pub_(x25519Public(key_.get())) {}
  uint16_t Group() const override { return kGroupX25519; }
  std::span<const uint8_t> Public() const override { return pub_; }
  Result<Bytes> Agree(std::span<const uint8_t> peer) override { return X25519Derive(key_.get(), peer); }
  // The share keeps ownership, so the pointer is valid only while the share lives.
  EVP_PKEY* X25519Key() const override { return key_.get(); }
  bool ok() const { return key_ != nullptr; }

private:
  // Must stay declared before pub_: members are initialised in declaration order, and pub_ is
  // computed from this key.
  PkeyPtr key_;
  Bytes pub_;
};

class EcShare final : public KeyShare {
public:
  // If key generation fails, pub_ stays empty and ok() returns false, which NewKeyShare turns into
  // an error.
  EcShare(uint16_t group, const char* curve, size_t point_len) : group_(group), point_len_(point_len) {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (key_) {
      pub_.resize(point_len);
      size_t len = 0;
      EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub_.data(), pub_.size(), &len);
      pub_.resize(len);
    }
  }
  uint16_t Group() const override { return group_; }
  std::span<const uint8_t> Public() const override { return pub_; }
  // The length is compared before the first byte is read, so an empty peer share is rejected
  // without touching peer[0].
  Result<Bytes> Agree(std::span<const uint8_t> peer) override {
    // Only the uncompressed form is allowed in TLS 1.3 and by our offered point formats.
    if (peer.size() != point_len_ || peer[0] != 0x04) return Fail(invalidShare());
    PkeyPtr p(EVP_PKEY_new());
    // An encoded point means nothing without its curve, so the parameters are copied from our own
    // key first. Setting the point then fails if it is not on that curve.
    if (!p || EVP_PKEY_copy_parameters(p.get(), key_.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(p.get(), peer.data(), peer.size()) != 1) {
      return Fail(invalidShare());
    }
    return derive(key_.get(), p.get());
  }
  bool ok() const { return key_ != nullptr; }

private:
  uint16_t group_;
  size_t point_len_;
  PkeyPtr key_;
  Bytes pub_;
};

// A hybrid of ML-KEM-768 and X25519. The two groups lay their halves out in opposite orders.
class HybridShare final : public KeyShare {
public:
  // kem must not be null, as it is used at once. x_ has already made its key when this body runs.
  // With ML-KEM-768 the public value is 1184 + 32 = 1216 bytes in either order.
  HybridShare(uint16_t group, std::unique_ptr<KemDecapsulator> kem) : group_(group), kem_(std::move(kem)) {
    const Bytes xpub = x25519Public(x_.X25519Key());
    const auto ek = kem_->EncapsulationKey();
    if (kemFirst()) {
      pub_.assign(ek.begin(), ek.end());
      pub_.insert(pub_.end(), xpub.begin(), xpub.end());
    } else {
      pub_ = xpub;
      pub_.insert(pub_.end(), ek.begin(), ek.end());
    }
  }
  uint16_t Group() const override { return group_; }
  std::span<const uint8_t> Public() const override { return pub_; }
  Result<Bytes> Agree(std::span<const uint8_t> peer) override {
    constexpr size_t kCiphertext = 1088;
    // Both layouts total 1088 + 32 = 1120 bytes; this check is what keeps the slices below in
    // range.
    if (peer.size() != kCiphertext + 32) return Fail(invalidShare());
    // For X25519MLKEM768 the ciphertext is bytes 0 to 1087 and the X25519 key 1088 to 1119. For
    // the Kyber draft the key is bytes 0 to 31 and the ciphertext 32 to 1119.
    const auto ct = kemFirst() ? peer.first(kCiphertext) : peer.subspan(32);
    const auto xs = kemFirst() ? peer.subspan(kCiphertext) : peer.first(32);
    // The Kyber draft group derives its secret from ML-KEM's with one more hash.
    auto k = kemFirst() ? kem_->Decapsulate(ct) : kem_->DecapsulateKyberDraft(ct);
    if (!k) return Fail(k.error());
    auto x = x_.Agree(xs);
    if (!x) return Fail(x.error());
    // The secrets are joined in the same order as the public halves. The server does the same, so
    // swapping them would give different handshake keys.
    Bytes out = kemFirst() ? *k : *x;
    const Bytes& second = kemFirst() ? *x : *k;
    out.insert(out.end(), second.begin(), second.end());
    return out;
  }
  EVP_PKEY* X25519Key() const override { return x_.X25519Key(); }

private:
  // Decides layout, secret order and decapsulation variant together. Any group other than
  // X25519MLKEM768 is treated as the Kyber draft, so a further hybrid needs its own case here.
  bool kemFirst() const { return group_ == kGroupX25519MLKEM768; }
  uint16_t group_;
  std::unique_ptr<KemDecapsulator> kem_;
  X25519Share x_;
  Bytes pub_;
};

// ML-KEM-768 of the engine's crypto package.
class MlKem final : public KemDecapsulator {
public:
  explicit MlKem(common::crypto::mlkem768::DecapsulationKey key) : key_(std::move(key)) {}
  std::span<const uint8_t> EncapsulationKey() const override { return key_.PublicKey(); }
  Result<Bytes> Decapsulate(std::span<const uint8_t> ciphertext) override {
    auto k = key_.Decapsulate(ciphertext);
    if (!k) return Fail(invalidShare());
    Bytes out(k->begin(), k->end());
    // OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimised
    // away. The returned copy still holds the secret and belongs to the caller.
    OPENSSL_cleanse(k->data(), k->size());
    return out;
  }
  // Uses the same key pair as Decapsulate; only the derivation of the secret differs.
  Result<Bytes> DecapsulateKyberDraft(std::span<const uint8_t> ciphertext) override {
    auto k = common::crypto::kyber768draft::Decapsulate(key_, ciphertext);
    if (!k) return Fail(invalidShare());
    Bytes out(k->begin(), k->end());
    OPENSSL_cleanse(k->data(), k->size());
    return out;
  }

private:
  common::crypto::mlkem768::DecapsulationKey key_;
};

Result<std::unique_ptr<KemDecapsulator>> realMlKem() {
  auto key = common::crypto::mlkem768::DecapsulationKey::Generate();
  if (!key) return Fail(key.error());
  return std::unique_ptr<KemDecapsulator>(std::make_unique<MlKem>(std::move(*key)));
}

Result<std::unique_ptr<KemDecapsulator>> newMlKem() { return realMlKem(); }

}  // namespace

Result<Bytes> X25519Derive(EVP_PKEY* priv, std::span<const uint8_t> peer_public) {
  // Checked first because the call below is told to read exactly 32 bytes.
  if (peer_public.size() != 32) return Fail(invalidShare());
  PkeyPtr p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!p) return Fail(invalidShare());
  auto s = derive(priv, p.get());
  if (!s) return s;
  // An all-zero result means a small-order point (RFC 8446 7.4.2).
  uint8_t acc = 0;
  // ORs every byte without an early exit, so the time taken does not reveal where the first
  // nonzero byte is. acc ends at 0 only if all bytes are 0.
  for (uint8_t b : *s) acc |= b;
  if (acc == 0) return Fail(invalidShare());
  return s;
}

// Keep this list equal to the cases of NewKeyShare; a group added only here would be reported as
// available and then refused.
bool HaveKeyShare(uint16_t group) {
  switch (group) {
    case kGroupX25519:
    case kGroupP256:
    case kGroupP384:
    case kGroupP521:
    case kGroupX25519MLKEM768:
    case kGroupX25519Kyber768Draft00:
      return true;
    default:
      return false;
  }
}

Result<KeySharePtr> NewKeyShare(uint16_t group) {
  switch (group) {
    case kGroupX25519: {
      auto s = std::make_unique<X25519Share>();
      if (!s->ok()) break;
      return s;
    }
    case kGroupP256:
    case kGroupP384:
    case kGroupP521: {
      const char* curve = group == kGroupP256 ? "P-256" : group == kGroupP384 ? "P-384" : "P-521";
      // Length of an uncompressed point: one format byte plus two coordinates. P-256 gives 1 + 2 *
      // 32 = 65, P-384 gives 1 + 2 * 48 = 97, and P-521, whose 521 bits round up to 66 bytes,
      // gives 133.
      const size_t len = group == kGroupP256 ? 65 : group == kGroupP384 ? 97 : 133;
      auto s = std::make_unique<EcShare>(group, curve, len);
      // Leaves the switch for the shared key generation error at the end.
      if (!s->ok()) break;
      return s;
    }
    case kGroupX25519MLKEM768:
    case kGroupX25519Kyber768Draft00: {
      auto kem = newMlKem();
      if (!kem) return Fail(kem.error());
      return std::make_unique<HybridShare>(group, std::move(*kem));
    }
    default:
      return Fail(fmt::format("tls: unsupported key share group {:#06x}", group));
  }
  return Fail("tls: key generation failed");
}

}  // namespace lunvo::component::tlsclient
