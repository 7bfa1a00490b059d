/*
 * Implements hashing, key derivation and record encryption for the handshake and record layers on
 * top of OpenSSL. A suite number is looked up first, and its digest and AEAD kind then select the
 * algorithms for the rest. HKDF and the TLS 1.2 PRF are both built on the HMAC here, which goes
 * through digests cached for the process. The transcript buffers messages until its hash is fixed
 * and streams them afterwards. An AEAD object is keyed once and takes a new nonce per record.
 */
#include "component/tlsclient/crypto.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>

#include <array>

namespace lunvo::component::tlsclient {
namespace {

// The digest is stored as a function pointer, which keeps the table constexpr. TLS 1.3 rows leave
// out the last field because their suites do not name a signature type; in TLS 1.2 it separates
// pairs such as 0xc02b (ECDSA) and 0xc02f (RSA).
constexpr Suite kSuites[] = {
    {0x1301, true, AeadKind::AES128GCM, &EVP_sha256},
    {0x1302, true, AeadKind::AES256GCM, &EVP_sha384},
    {0x1303, true, AeadKind::CHACHA20POLY1305, &EVP_sha256},
    {0xc02b, false, AeadKind::AES128GCM, &EVP_sha256, true},
    {0xc02f, false, AeadKind::AES128GCM, &EVP_sha256, false},
    {0xc02c, false, AeadKind::AES256GCM, &EVP_sha384, true},
    {0xc030, false, AeadKind::AES256GCM, &EVP_sha384, false},
    {0xcca9, false, AeadKind::CHACHA20POLY1305, &EVP_sha256, true},
    {0xcca8, false, AeadKind::CHACHA20POLY1305, &EVP_sha256, false},
};

const EVP_CIPHER* cipherOf(AeadKind k) {
  switch (k) {
    case AeadKind::AES128GCM:
      return EVP_aes_128_gcm();
    case AeadKind::AES256GCM:
      return EVP_aes_256_gcm();
    case AeadKind::CHACHA20POLY1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// OpenSSL 3 looks an algorithm up on every use of the EVP_sha256()-style handles; the
// handshake hashes and MACs dozens of times, so each digest is fetched once per process.
const EVP_MD* fetched(const EVP_MD* md) {
  // Static locals are initialized once, even when threads race for the first call, and are kept
  // for the life of the process. A failed fetch is remembered as null, and the caller's own handle
  // is used instead.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  // Matching by type accepts a handle that was already fetched, so passing one through twice is
  // harmless.
  switch (EVP_MD_get_type(md)) {
    case NID_sha1: return sha1 ? sha1 : md;
    case NID_sha256: return sha256 ? sha256 : md;
    case NID_sha384: return sha384 ? sha384 : md;
    case NID_sha512: return sha512 ? sha512 : md;
    default: return md;
  }
}

const EVP_CIPHER* fetchedCipher(AeadKind k) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  // Both AES kinds are tested and the rest falls to ChaCha20, so a new AeadKind needs a branch
  // here as well as in cipherOf.
  const EVP_CIPHER* c = k == AeadKind::AES128GCM ? aes128 : k == AeadKind::AES256GCM ? aes256 : chacha;
  return c ? c : cipherOf(k);
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// The result points into the static table, so callers may keep it and must not free it.
const Suite* FindSuite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Bytes HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // One hash length of zero bytes stands in for a missing salt, as HKDF defines, and for missing
  // key material, as the TLS 1.3 key schedule needs when there is no PSK. The spans may point at
  // this buffer, so it has to live until Hmac returns.
  Bytes zeros(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  if (salt.empty()) salt = zeros;
  if (ikm.empty()) ikm = zeros;
  return Hmac(md, salt, ikm);
}

// Each block is the HMAC of the previous block, info and a counter starting at 1. For 42 bytes
// with SHA-256, two rounds give 64 bytes and the tail is cut. The counter is one byte, so length
// must not exceed 255 hash lengths.
Bytes HkdfExpand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length) {
  Bytes out;
  Bytes t;
  uint8_t counter = 1;
  while (out.size() < length) {
    Bytes in = t;
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(counter++);
    t = Hmac(md, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

Bytes HkdfExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                      std::span<const uint8_t> context, size_t length) {
  // Builds the info as a two-byte length, then label and context with one-byte lengths. For label
  // "key", no context and length 16 that is 00 10, 09, "tls13 key", 00: 13 bytes in all.
  Writer w;
  w.u16(static_cast<uint16_t>(length));
  const size_t l = w.Open(1);
  w.raw(std::string_view("tls13 "));
  w.raw(label);
  w.Close(l);
  const size_t c = w.Open(1);
  w.raw(context);
  w.Close(c);
  return HkdfExpand(md, secret, w.bytes(), length);
}

Bytes Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // RFC 2104 over a fetched digest (the one-shot HMAC() looks its algorithms up per call).
  md = fetched(md);
  const size_t block = static_cast<size_t>(EVP_MD_get_block_size(md));
  Bytes k(block, 0);
  // A key longer than the hash block is replaced by its digest; a shorter one keeps the zero
  // padding k was created with.
  if (key.size() > block) {
    const Bytes h = Digest(md, key);
    std::copy(h.begin(), h.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  Bytes pad(block);
  for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes inner(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  EVP_DigestUpdate(ctx.get(), pad.data(), block);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  EVP_DigestFinal_ex(ctx.get(), inner.data(), &len);
  for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
  Bytes out(EVP_MAX_MD_SIZE);
  // The context is reused for the outer hash. len still holds the inner digest's size when it is
  // hashed below, and the final call then overwrites it with the output size.
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  EVP_DigestUpdate(ctx.get(), pad.data(), block);
  EVP_DigestUpdate(ctx.get(), inner.data(), len);
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  out.resize(len);
  // k and pad both reveal the key, so they are wiped before their memory is released.
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  return out;
}

Bytes Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, fetched(md), nullptr);
  out.resize(len);
  return out;
}

Bytes Prf12(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
            std::span<const uint8_t> seed, size_t length) {
  Bytes ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  Bytes out;
  // a is the chain value A(1); each round outputs the HMAC of a and label plus seed, then advances
  // a. A 48-byte master secret with SHA-256 takes two rounds, 64 bytes, cut to 48.
  Bytes a = Hmac(md, secret, ls);
  while (out.size() < length) {
    Bytes in = a;
    in.insert(in.end(), ls.begin(), ls.end());
    Bytes p = Hmac(md, secret, in);
    out.insert(out.end(), p.begin(), p.end());
    a = Hmac(md, secret, a);
  }
  out.resize(length);
  return out;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Lengths are compared first because CRYPTO_memcmp takes one size for both buffers. Its running
  // time does not depend on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Transcript::Add(std::span<const uint8_t> msg) {
  all_.insert(all_.end(), msg.begin(), msg.end());
  if (ctx_) {
    EVP_DigestUpdate(ctx_.get(), msg.data(), msg.size());
  } else {
    kept_.insert(kept_.end(), msg.begin(), msg.end());
  }
}

// Call this once, when the suite is known. The kept messages are replayed into the new hash and
// dropped, so later ones go straight to the context.
void Transcript::SetHash(const EVP_MD* md) {
  md_ = fetched(md);
  ctx_.reset(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx_.get(), md, nullptr);
  EVP_DigestUpdate(ctx_.get(), kept_.data(), kept_.size());
  kept_.clear();
}

Bytes Transcript::Current() const {
  // Before the suite is fixed the answer is a SHA-256 over the kept messages.
  if (!ctx_) return Digest(EVP_sha256(), kept_);
  // Finalizing ends a context, so a copy is finalized and the running hash can take further
  // messages.
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> copy(EVP_MD_CTX_new());
  EVP_MD_CTX_copy_ex(copy.get(), ctx_.get());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.get(), out.data(), &len);
  out.resize(len);
  return out;
}

// Needs SetHash first, since md_ must be set, and must run before the HelloRetryRequest itself is
// added. With SHA-384 the new transcript starts with fe 00 00 30 and the 48-byte hash of the first
// hello. All() keeps the real messages.
void Transcript::RestartWithMessageHash() {
  const Bytes h = Current();
  ctx_.reset(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx_.get(), md_, nullptr);
  const uint8_t hdr[4] = {254, 0, 0, static_cast<uint8_t>(h.size())};
  EVP_DigestUpdate(ctx_.get(), hdr, 4);
  EVP_DigestUpdate(ctx_.get(), h.data(), h.size());
}

// Sets the key alone; the nonce follows with each record. key must have the cipher's full length,
// because just its pointer is passed on. On failure ctx_ stays null, and ok() must be checked
// before sealing or opening.
Aead::Aead(AeadKind kind, std::span<const uint8_t> key, std::span<const uint8_t> iv, bool seal)
    : iv_(iv.begin(), iv.end()) {
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return;
  const int ok = seal ? EVP_EncryptInit_ex(ctx_, fetchedCipher(kind), nullptr, key.data(), nullptr)
                      : EVP_DecryptInit_ex(ctx_, fetchedCipher(kind), nullptr, key.data(), nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

bool Aead::Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad, std::span<uint8_t> data,
                uint8_t* tag) {
  int len = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  // Empty data is skipped because its pointer may be null, and OpenSSL reads a null output as a
  // request to add more associated data.
  if (!data.empty() && EVP_EncryptUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx_, data.data() + data.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
}

// Decryption happens in place before the tag is checked, so after a false result the contents of
// data must be discarded.
bool Aead::Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad, std::span<uint8_t> data,
                const uint8_t* tag) {
  int len = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!data.empty() && EVP_DecryptUpdate(ctx_, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) {
    return false;
  }
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag)) != 1) return false;
  return EVP_DecryptFinal_ex(ctx_, data.data() + data.size(), &len) == 1;
}

}  // namespace lunvo::component::tlsclient
