/*
 * Turns a master key into ciphers that each serve one salt. The constructor functions at the end
 * check the key length and return a shared pskCipher; given a salt, it derives a subkey and hands
 * it to NewAead, which picks the class that does the work through OpenSSL, libsodium or the local
 * ChaCha code. The sealed form is the ciphertext with its 16-byte tag right behind it. None of the
 * AEAD classes counts nonces: the caller passes one with each call and must not seal twice with
 * the same one under one key.
 */
#include "transport/shadowsocks/shadowaead/cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include "transport/shadowsocks/shadowaead/chacha_poly.h"

#include <string_view>

namespace lunvo::transport::shadowsocks::shadowaead {

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed at exit.
const Error& ErrOpen() {
  static const Error& e = *new Error(Error::New("cipher: message authentication failed"));
  return e;
}

Error KeySizeError(size_t need) { return Error::New(fmt::format("key size error: need {} bytes", need)); }

namespace {

constexpr size_t kTag = 16;

// Lets unique_ptr release a context through OpenSSL's own function, as the type is opaque and
// cannot be deleted directly.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-GCM, AES-CCM and ChaCha20-Poly1305 through OpenSSL, 12-byte nonce, 16-byte tag.
class evpAead final : public Aead {
public:
  // Only stores the choice of cipher. The contexts are null until init has succeeded, so init must
  // come before Seal and Open.
  evpAead(const EVP_CIPHER* cipher, bool ccm) : cipher_(cipher), ccm_(ccm) {}

  // Apart from the constructor because it can fail and reports that as a Result. The key is copied
  // since CCM sets it again for each message, long after the caller's span may be gone.
  Result<void> init(std::span<const uint8_t> key) {
    key_.assign(key.begin(), key.end());
    // Two contexts, because each is set up for one direction: sealing does not disturb the state
    // used for opening.
    enc_.reset(EVP_CIPHER_CTX_new());
    dec_.reset(EVP_CIPHER_CTX_new());
    if (!enc_ || !dec_) return Fail("cipher: out of memory");
    if (!ccm_) {
      // GCM and ChaCha20-Poly1305 keep their key schedule; each message only sets its nonce.
      if (EVP_EncryptInit_ex(enc_.get(), cipher_, nullptr, key_.data(), nullptr) != 1 ||
          EVP_DecryptInit_ex(dec_.get(), cipher_, nullptr, key_.data(), nullptr) != 1)
        return Fail("cipher: key set-up failed");
    }
    return {};
  }

  size_t NonceSize() const override { return 12; }
  size_t Overhead() const override { return kTag; }

  // OpenSSL takes lengths as int, so a message must stay below 2 GiB. The object's context changes
  // with each call, so calls on one object must not overlap.
  Result<void> Seal(std::span<std::byte> out, std::span<const uint8_t> nonce, std::span<const std::byte> in) override {
    EVP_CIPHER_CTX* c = enc_.get();
    int n = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    // The CCM branch starts again from the cipher and passes key and nonce together. The other
    // branch passes null for cipher and key, which keeps the set-up made by init and replaces only
    // the nonce.
    if (ccm_) {
      // CCM needs its lengths before the key, and the message length before the data.
      if (EVP_EncryptInit_ex(c, cipher_, nullptr, nullptr, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 12, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, kTag, nullptr) != 1 ||
          EVP_EncryptInit_ex(c, nullptr, nullptr, key_.data(), nonce.data()) != 1 ||
          EVP_EncryptUpdate(c, nullptr, &n, nullptr, int(in.size())) != 1)
        return Fail("cipher: seal failed");
    } else if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) {
      return Fail("cipher: seal failed");
    }
    if (!in.empty() && EVP_EncryptUpdate(c, dst, &n, src, int(in.size())) != 1) return Fail("cipher: seal failed");
    int f = 0;
    // The final step adds no bytes in these modes, but it has to come before the tag is fetched.
    // With 100 bytes of input the tag lands at offsets 100 to 115 of out.
    if (EVP_EncryptFinal_ex(c, dst + in.size(), &f) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, dst + in.size()) != 1)
      return Fail("cipher: seal failed");
    return {};
  }

  Result<void> Open(std::span<std::byte> out, std::span<const uint8_t> nonce, std::span<const std::byte> in) override {
    // Without this check the subtraction below would wrap around to a huge length. Exactly 16
    // bytes pass: that is the tag of an empty message.
    if (in.size() < kTag) return Fail(ErrOpen());
    const size_t len = in.size() - kTag;
    EVP_CIPHER_CTX* c = dec_.get();
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    // The tag is copied first: decrypting in place may overwrite nothing of it, but CCM reads it
    // before the data.
    unsigned char tag[kTag];
    std::memcpy(tag, src + len, kTag);
    int n = 0;
    if (ccm_) {
      if (EVP_DecryptInit_ex(c, cipher_, nullptr, nullptr, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 12, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, kTag, tag) != 1 ||
          EVP_DecryptInit_ex(c, nullptr, nullptr, key_.data(), nonce.data()) != 1 ||
          EVP_DecryptUpdate(c, nullptr, &n, nullptr, int(len)) != 1)
        return Fail(ErrOpen());
      // CCM verifies inside the update; there is no final step.
      static unsigned char dummy;
      // The call is needed even for an empty message, since the tag is checked here. A null output
      // or input has another meaning to OpenSSL, as in the length call above, so dummy lends its
      // address when len is 0.
      if (EVP_DecryptUpdate(c, len ? dst : &dummy, &n, len ? src : &dummy, int(len)) != 1) return Fail(ErrOpen());
      return {};
    }
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) return Fail(ErrOpen());
    // Writes plaintext to out before the tag has been checked. When Open fails, the caller must
    // therefore ignore what out holds.
    if (len && EVP_DecryptUpdate(c, dst, &n, src, int(len)) != 1) return Fail(ErrOpen());
    // The expected tag must be in place before the final step, which does the comparison and fails
    // on a mismatch.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, tag) != 1) return Fail(ErrOpen());
    int f = 0;
    if (EVP_DecryptFinal_ex(c, dst + len, &f) != 1) return Fail(ErrOpen());
    return {};
  }

private:
  const EVP_CIPHER* cipher_;
  bool ccm_;
  std::vector<uint8_t> key_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> enc_, dec_;
};

// Uses libsodium's one-shot functions, so the key is all the state it needs and no context is
// kept. Its nonce is 24 bytes where the other AEAD classes take 12, which is why callers must size
// theirs by NonceSize().
class xchachaAead final : public Aead {
public:
  // Reads 32 bytes without looking at the span's length; NewAead rejects other lengths first.
  explicit xchachaAead(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), sizeof key_); }
  ~xchachaAead() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; }
  size_t Overhead() const override { return kTag; }
  Result<void> Seal(std::span<std::byte> out, std::span<const uint8_t> nonce, std::span<const std::byte> in) override {
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    // The detached form takes a separate address for the tag; dst + in.size() puts it right behind
    // the ciphertext, the layout Open expects.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(dst, dst + in.size(), nullptr,
                                                        reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                                                        nullptr, 0, nullptr, nonce.data(), key_);
    return {};
  }
  Result<void> Open(std::span<std::byte> out, std::span<const uint8_t> nonce, std::span<const std::byte> in) override {
    if (in.size() < kTag) return Fail(ErrOpen());
    const size_t len = in.size() - kTag;
    unsigned char tag[kTag];
    std::memcpy(tag, reinterpret_cast<const unsigned char*>(in.data()) + len, kTag);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr,
                                                            reinterpret_cast<const unsigned char*>(in.data()), len, tag,
                                                            nullptr, 0, nonce.data(), key_) != 0)
      return Fail(ErrOpen());
    return {};
  }

private:
  unsigned char key_[32];
};

// Any size other than 16 and 24 selects the 256-bit cipher, here and in aesCcm, so the size has to
// be checked before the call.
const EVP_CIPHER* aesGcm(size_t n) {
  return n == 16 ? EVP_aes_128_gcm() : n == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}
const EVP_CIPHER* aesCcm(size_t n) {
  return n == 16 ? EVP_aes_128_ccm() : n == 24 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
}

// Holds the master key and does not change after construction, so one object can serve many
// streams. Both directions derive their subkey in the same way; what separates them is the salt.
class pskCipher final : public Cipher {
public:
  pskCipher(std::span<const uint8_t> psk, Construction c) : psk_(psk.begin(), psk.end()), c_(c) {}
  size_t KeySize() const override { return psk_.size(); }
  // As long as the key, but at least 16 bytes: keys of 16, 24 and 32 bytes give salts of 16, 24
  // and 32.
  size_t SaltSize() const override { return psk_.size() > 16 ? psk_.size() : 16; }
  Result<AeadPtr> Encrypter(std::span<const uint8_t> salt) const override { return make(salt); }
  Result<AeadPtr> Decrypter(std::span<const uint8_t> salt) const override { return make(salt); }

private:
  Result<AeadPtr> make(std::span<const uint8_t> salt) const {
    auto sub = DeriveSubkey(psk_, salt);
    if (!sub) return Fail(sub.error());
    auto a = NewAead(c_, *sub);
    // The AEAD has its own copy by now, so the local subkey can be wiped. This also happens when
    // NewAead returned an error.
    sodium_memzero(sub->data(), sub->size());
    return a;
  }
  std::vector<uint8_t> psk_;
  Construction c_;
};

// Names the size that was given, as AES accepts three; KeySizeError names the single size that is
// needed.
Error aesKeySizeError(size_t n) { return Error::New(fmt::format("crypto/aes: invalid key size {}", n)); }

}  // namespace

// Checks the length itself, because a key can arrive here without passing through the constructor
// functions below, and the libsodium-based classes copy 32 bytes unchecked.
Result<AeadPtr> NewAead(Construction c, std::span<const uint8_t> key) {
  switch (c) {
    case Construction::AesGcm:
    case Construction::AesCcm: {
      if (key.size() != 16 && key.size() != 24 && key.size() != 32) return Fail(aesKeySizeError(key.size()));
      const bool ccm = c == Construction::AesCcm;
      auto a = std::make_unique<evpAead>(ccm ? aesCcm(key.size()) : aesGcm(key.size()), ccm);
      if (auto r = a->init(key); !r) return Fail(r.error());
      return AeadPtr(std::move(a));
    }
    case Construction::Chacha20Poly1305: {
      if (key.size() != 32) return Fail(KeySizeError(32));
      auto a = std::make_unique<evpAead>(EVP_chacha20_poly1305(), false);
      if (auto r = a->init(key); !r) return Fail(r.error());
      return AeadPtr(std::move(a));
    }
    case Construction::Chacha8Poly1305:
      if (key.size() != 32) return Fail(KeySizeError(32));
      // sodium_init may be called again and again: it returns 1 when the library is already
      // running, and only a negative result is a failure.
      if (sodium_init() < 0) return Fail("cipher: libsodium cannot start");
      return NewChachaPoly(8, key);
    case Construction::XChacha20Poly1305:
      if (key.size() != 32) return Fail(KeySizeError(32));
      if (sodium_init() < 0) return Fail("cipher: libsodium cannot start");
      return AeadPtr(std::make_unique<xchachaAead>(key));
  }
  // Reached only with a value outside the enumeration.
  return Fail("cipher not supported");
}

// The subkey is as long as the master key, so a 32-byte key yields a 32-byte subkey that fits the
// same construction.
Result<std::vector<uint8_t>> DeriveSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  static constexpr std::string_view info = "ss-subkey";
  std::vector<uint8_t> out(key.size());
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // Goes in as the room in out and comes back as the number of bytes written, which is compared
  // below.
  size_t len = out.size();
  // The chain stops at the first step that fails, and a null context skips them all.
  bool ok = pctx && EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha1()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.data(), int(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, key.data(), int(key.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(info.data()), int(info.size())) > 0 &&
            EVP_PKEY_derive(pctx, out.data(), &len) > 0;
  // Accepts null, so it is right after a failed allocation too.
  EVP_PKEY_CTX_free(pctx);
  if (!ok || len != out.size()) return Fail("hkdf: derivation failed");
  return out;
}

Result<CipherPtr> AESGCM(std::span<const uint8_t> psk) {
  // Checked here so that a wrong key fails when the cipher is set up and not at the first stream;
  // the other constructors do the same.
  if (psk.size() != 16 && psk.size() != 24 && psk.size() != 32) return Fail(aesKeySizeError(psk.size()));
  return CipherPtr(std::make_shared<pskCipher>(psk, Construction::AesGcm));
}
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk) {
  if (psk.size() != 16 && psk.size() != 24 && psk.size() != 32) return Fail(aesKeySizeError(psk.size()));
  return CipherPtr(std::make_shared<pskCipher>(psk, Construction::AesCcm));
}
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  return CipherPtr(std::make_shared<pskCipher>(psk, Construction::Chacha20Poly1305));
}
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  return CipherPtr(std::make_shared<pskCipher>(psk, Construction::XChacha20Poly1305));
}
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  return CipherPtr(std::make_shared<pskCipher>(psk, Construction::Chacha8Poly1305));
}
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk) { return XChacha20Poly1305(psk); }

}  // namespace lunvo::transport::shadowsocks::shadowaead
