/*
 * Sets up paired sender and recipient contexts from an X25519 exchange and encrypts numbered
 * messages under them. Both setup paths run the Diffie-Hellman result through kemSharedSecret and
 * then ContextMaker::make, so the two sides reach the same key, base nonce and exporter secret
 * when suite, info and key pairs match. Seal and Open combine the base nonce with a per-context
 * sequence number that advances only on success, which is why messages must be opened in the order
 * they were sealed. Export draws on its own secret and leaves the sequence alone.
 */
#include "common/crypto/hpke.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/crypto/hkdf.h"

namespace lunvo::common::crypto::hpke {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr uint8_t kModeBase = 0x00;

// Views the characters without copying, so the text must outlive the span.
std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void append(Bytes& out, std::span<const uint8_t> part) { out.insert(out.end(), part.begin(), part.end()); }
// High byte first, as the wire format wants: 0x0020 becomes 00 20.
void append16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// suite_id: "KEM" || kem_id for the KEM's own derivations, "HPKE" || kem || kdf || aead after.
Bytes kemSuiteId() {
  Bytes id;
  append(id, text("KEM"));
  append16(id, kKemX25519HkdfSha256);
  return id;
}
Bytes hpkeSuiteId(const Suite& suite) {
  Bytes id;
  append(id, text("HPKE"));
  append16(id, kKemX25519HkdfSha256);
  append16(id, suite.kdf);
  append16(id, static_cast<uint16_t>(suite.aead));
  return id;
}

// Hashes "HPKE-v1" || suite_id || label || ikm in place of the bare ikm, so equal inputs under
// different labels or suites give unrelated keys. The joined buffer is wiped because ikm may be a
// secret such as the Diffie-Hellman output.
std::array<uint8_t, kSha256Size> labeledExtract(std::span<const uint8_t> suite_id, std::span<const uint8_t> salt,
                                                std::string_view label, std::span<const uint8_t> ikm) {
  Bytes labeled;
  append(labeled, text(kVersionLabel));
  append(labeled, suite_id);
  append(labeled, text(label));
  append(labeled, ikm);
  auto prk = HkdfSha256Extract(salt, labeled);
  OPENSSL_cleanse(labeled.data(), labeled.size());
  return prk;
}

// The length is part of the hashed info as two bytes, hence the 65535 bound; HkdfSha256Expand then
// applies its lower limit of 8160. It also means that a shorter output is not a prefix of a longer
// one under the same label.
Result<Bytes> labeledExpand(std::span<const uint8_t> suite_id, std::span<const uint8_t> prk,
                            std::string_view label, std::span<const uint8_t> info, std::size_t length) {
  if (length > std::numeric_limits<uint16_t>::max()) return Failf("hpke: cannot expand to {} bytes", length);
  Bytes labeled;
  append16(labeled, static_cast<uint16_t>(length));
  append(labeled, text(kVersionLabel));
  append(labeled, suite_id);
  append(labeled, text(label));
  append(labeled, info);
  return HkdfSha256Expand(prk, labeled, length);
}

// Here and in cipher() whatever is not Aes128Gcm counts as ChaCha20-Poly1305, so a new Aead value
// needs a change in both.
std::size_t keySize(Aead aead) { return aead == Aead::Aes128Gcm ? 16 : 32; }

const EVP_CIPHER* cipher(Aead aead) {
  return aead == Aead::Aes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// ExtractAndExpand of DHKEM: the KEM's shared secret from the Diffie-Hellman output and the
// context enc || pkR.
Result<Bytes> kemSharedSecret(const x25519::Key& dh, std::span<const uint8_t> enc, std::span<const uint8_t> pk_r) {
  const Bytes suite_id = kemSuiteId();
  auto eae_prk = labeledExtract(suite_id, {}, "eae_prk", dh);
  Bytes kem_context;
  append(kem_context, enc);
  append(kem_context, pk_r);
  auto out = labeledExpand(suite_id, eae_prk, "shared_secret", kem_context, kSha256Size);
  OPENSSL_cleanse(eae_prk.data(), eae_prk.size());
  return out;
}

// Allocated once and not deleted, so the reference stays valid even while other static objects are
// being destroyed at exit.
const Error& errSequenceOverflow() {
  static const Error& err = *new Error(Error::New("hpke: message limit reached"));
  return err;
}

}  // namespace

// Builds a context from the KEM's shared secret: the key schedule of base mode (no PSK).
struct ContextMaker {
  static Result<Context> make(Context::Role role, const Suite& suite, std::span<const uint8_t> shared_secret,
                              std::span<const uint8_t> info) {
    const Bytes suite_id = hpkeSuiteId(suite);
    // Base mode has no PSK, yet the hash of the empty id still enters the context, which is 65
    // bytes: the mode byte and two 32-byte hashes.
    const auto psk_id_hash = labeledExtract(suite_id, {}, "psk_id_hash", {});
    const auto info_hash = labeledExtract(suite_id, {}, "info_hash", info);
    // The braces matter: they make a vector of one byte with value 0, where parentheses would make
    // an empty vector.
    Bytes ks_context{kModeBase};
    append(ks_context, psk_id_hash);
    append(ks_context, info_hash);
    // The shared secret goes in as the salt; the input keying material is the empty PSK.
    auto secret = labeledExtract(suite_id, shared_secret, "secret", {});
    Context ctx(role, suite.aead);
    auto key = labeledExpand(suite_id, secret, "key", ks_context, keySize(suite.aead));
    auto nonce = labeledExpand(suite_id, secret, "base_nonce", ks_context, ctx.base_nonce_.size());
    auto exporter = labeledExpand(suite_id, secret, "exp", ks_context, ctx.exporter_secret_.size());
    OPENSSL_cleanse(secret.data(), secret.size());
    // The results are tested only now so that secret is wiped on the failure path too.
    if (!key || !nonce || !exporter) return Fail("hpke: key schedule failed");
    // For AES-128-GCM this fills 16 of the 32 bytes; the rest stay zero and the cipher does not
    // read them.
    std::copy(key->begin(), key->end(), ctx.key_.begin());
    std::copy(nonce->begin(), nonce->end(), ctx.base_nonce_.begin());
    std::copy(exporter->begin(), exporter->end(), ctx.exporter_secret_.begin());
    OPENSSL_cleanse(key->data(), key->size());
    OPENSSL_cleanse(exporter->data(), exporter->size());
    return ctx;
  }
};

// Checks numbers from a peer before they become an Aead, so a returned Suite holds only values
// that keySize and cipher handle.
std::optional<Suite> SuiteFor(uint16_t kdf_id, uint16_t aead_id) {
  if (kdf_id != kKdfHkdfSha256) return std::nullopt;
  if (aead_id == static_cast<uint16_t>(Aead::Aes128Gcm)) return Suite{kdf_id, Aead::Aes128Gcm};
  if (aead_id == static_cast<uint16_t>(Aead::ChaCha20Poly1305)) return Suite{kdf_id, Aead::ChaCha20Poly1305};
  return std::nullopt;
}

const Error& ErrOpen() {
  static const Error& err = *new Error(Error::New("hpke: open failed"));
  return err;
}

Context::Context(Role role, Aead aead) : role_(role), aead_(aead) {}
// Moving arrays copies them, so the source keeps its key and sequence number until its destructor
// wipes the key. It must not seal afterwards, as both objects would then use the same nonces.
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(exporter_secret_.data(), exporter_secret_.size());
}

Result<std::vector<uint8_t>> Context::Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  if (role_ != Role::Sender) return Fail("hpke: seal on a recipient context");
  // Refusing the highest value means ++seq_ cannot wrap to 0 and start repeating nonces.
  if (seq_ == std::numeric_limits<uint64_t>::max()) return Fail(errSequenceOverflow());
  // OpenSSL takes lengths as int; the plaintext bound also leaves room for the tag.
  if (plaintext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - kTagSize) ||
      aad.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Fail("hpke: message too long");
  }
  std::array<uint8_t, 12> nonce = base_nonce_;
  // XORs the sequence number, big-endian, into the last 8 of the 12 bytes. For seq_ 258 (0x0102),
  // nonce[11] is XORed with 2 and nonce[10] with 1; the first four bytes stay as they are.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(plaintext.size() + kTagSize);
  int len = 0, tail = 0;
  // The order is fixed by OpenSSL: the null output pointer marks the aad, which must precede the
  // plaintext, and the tag exists only after the final call. It is written directly behind the
  // ciphertext.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), cipher(aead_), nullptr, key_.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1 &&
      static_cast<std::size_t>(len + tail) == plaintext.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) == 1;
  if (!ok) return Fail("hpke: seal failed");
  ++seq_;
  return out;
}

Result<std::vector<uint8_t>> Context::Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext) {
  if (role_ != Role::Recipient) return Fail("hpke: open on a sender context");
  if (seq_ == std::numeric_limits<uint64_t>::max()) return Fail(errSequenceOverflow());
  // Input too short to hold a tag gets the same error as one that fails authentication.
  if (ciphertext.size() < kTagSize) return Fail(ErrOpen());
  if (ciphertext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      aad.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Fail("hpke: message too long");
  }
  const std::size_t n = ciphertext.size() - kTagSize;
  std::array<uint8_t, 12> nonce = base_nonce_;
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  // The tag is copied out because the ctrl call takes a non-const pointer.
  std::array<uint8_t, kTagSize> tag;
  std::copy(ciphertext.end() - kTagSize, ciphertext.end(), tag.begin());
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(n);
  int len = 0, tail = 0;
  // The tag has to be set before the final call, which is where it is compared. A failure in an
  // earlier step, even in allocating the cipher context, is reported as ErrOpen() as well.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher(aead_), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    // By now out may hold decrypted bytes that did not authenticate, so they are cleared and not
    // returned.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(ErrOpen());
  }
  ++seq_;
  return out;
}

// The context stores only the AEAD; the KDF can be filled in as a constant because both setup
// functions reject others. Equal arguments give equal bytes, however many messages have passed.
Result<std::vector<uint8_t>> Context::Export(std::span<const uint8_t> exporter_context, std::size_t length) const {
  if (length > 255 * kSha256Size) return Failf("hpke: cannot export {} bytes", length);
  const Bytes suite_id = hpkeSuiteId(Suite{kKdfHkdfSha256, aead_});
  return labeledExpand(suite_id, exporter_secret_, "sec", exporter_context, length);
}

Result<SenderSetup> SetupBaseSWithEphemeral(const Suite& suite, std::span<const uint8_t> recipient_public_key,
                                            std::span<const uint8_t> info,
                                            const x25519::Key& ephemeral_private_key) {
  if (suite.kdf != kKdfHkdfSha256) return Fail("hpke: unsupported KDF");
  auto dh = x25519::SharedSecret(ephemeral_private_key, recipient_public_key);
  if (!dh) return Fail(dh.error().wrap("hpke: encap"));
  auto enc = x25519::PublicKey(ephemeral_private_key);
  if (!enc) return Fail(enc.error());
  // The context is the ephemeral public key followed by the recipient's key as given. SetupBaseR
  // must build the same bytes, or the two secrets differ.
  auto shared = kemSharedSecret(*dh, *enc, recipient_public_key);
  OPENSSL_cleanse(dh->data(), dh->size());
  if (!shared) return Fail(shared.error());
  auto ctx = ContextMaker::make(Context::Role::Sender, suite, *shared, info);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!ctx) return Fail(ctx.error());
  return SenderSetup{*enc, *std::move(ctx)};
}

// Draws a new ephemeral key for each setup, so repeated setups to one recipient do not share keys,
// and wipes it whether or not the setup succeeds.
Result<SenderSetup> SetupBaseS(const Suite& suite, std::span<const uint8_t> recipient_public_key,
                               std::span<const uint8_t> info) {
  auto ephemeral = x25519::GeneratePrivateKey();
  if (!ephemeral) return Fail(ephemeral.error());
  auto out = SetupBaseSWithEphemeral(suite, recipient_public_key, info, *ephemeral);
  OPENSSL_cleanse(ephemeral->data(), ephemeral->size());
  return out;
}

Result<Context> SetupBaseR(const Suite& suite, std::span<const uint8_t> enc,
                           const x25519::Key& recipient_private_key, std::span<const uint8_t> info) {
  if (suite.kdf != kKdfHkdfSha256) return Fail("hpke: unsupported KDF");
  auto dh = x25519::SharedSecret(recipient_private_key, enc);
  if (!dh) return Fail(dh.error().wrap("hpke: decap"));
  // The recipient recomputes its own public key, since the sender mixed it into the shared secret.
  auto pk_r = x25519::PublicKey(recipient_private_key);
  if (!pk_r) return Fail(pk_r.error());
  auto shared = kemSharedSecret(*dh, enc, *pk_r);
  OPENSSL_cleanse(dh->data(), dh->size());
  if (!shared) return Fail(shared.error());
  auto ctx = ContextMaker::make(Context::Role::Recipient, suite, *shared, info);
  OPENSSL_cleanse(shared->data(), shared->size());
  return ctx;
}

// Deterministic: the same ikm gives the same pair. The private key is expanded from ikm under the
// KEM's suite id, and the public key is then computed from it.
Result<KeyPair> DeriveKeyPair(std::span<const uint8_t> ikm) {
  const Bytes suite_id = kemSuiteId();
  auto dkp_prk = labeledExtract(suite_id, {}, "dkp_prk", ikm);
  auto sk = labeledExpand(suite_id, dkp_prk, "sk", {}, x25519::kKeySize);
  OPENSSL_cleanse(dkp_prk.data(), dkp_prk.size());
  if (!sk) return Fail(sk.error());
  KeyPair pair;
  std::copy(sk->begin(), sk->end(), pair.private_key.begin());
  OPENSSL_cleanse(sk->data(), sk->size());
  auto pk = x25519::PublicKey(pair.private_key);
  if (!pk) return Fail(pk.error());
  pair.public_key = *pk;
  return pair;
}

}  // namespace lunvo::common::crypto::hpke
