/*
 * Wraps OpenSSL's EVP ciphers for the records, handshake messages and header masks. NewAEAD and
 * NewCTR pass the caller's secret through BLAKE3 key derivation before building a cipher. Aead and
 * Ctr objects carry state from call to call, a nonce counter and a keystream position, so both
 * ends must process the same data in the same order. The header functions then decide which body
 * lengths a reader accepts.
 */
#include "transport/vless/encryption/crypto.h"

#include <openssl/evp.h>
#include <sys/auxv.h>

#include <cstring>
#include <string_view>

#include "common/crypto/blake3.h"

namespace lunvo::transport::vless::encryption {
namespace {

EVP_CIPHER_CTX* ctxOf(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// The context is raw bytes, such as a whole record, so its size is passed explicitly and zero
// bytes in it do not cut it short.
std::array<uint8_t, 32> derive(std::span<const uint8_t> context, std::span<const uint8_t> key) {
  std::array<uint8_t, 32> out{};
  common::crypto::Blake3DeriveKey(std::string_view(reinterpret_cast<const char*>(context.data()), context.size()), key,
                                  out);
  return out;
}

}  // namespace

bool HasAESHardware() {
  static const bool has = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // GCM needs carry-less multiplication as well as AES to be fast, so both are required.
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
    return (getauxval(AT_HWCAP) & (1UL << 3)) != 0;  // HWCAP_AES
#else
    return false;
#endif
  }();
  return has;
}

const Error& ErrOpen() {
  // Allocated once and not freed, so the reference stays usable while static objects are being
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("cipher: message authentication failed"));
  return e;
}

const Error& ErrInvalidHeader() {
  static const Error& e = *new Error(Error::New("invalid header"));
  return e;
}

const Error& ErrNewHandshakeNeeded() {
  static const Error& e = *new Error(Error::New("new handshake needed"));
  return e;
}

std::string ByteList(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(b[i]);
  }
  return s + "]";
}

Aead::Aead(std::span<const uint8_t, 32> key, bool useAES) : ctx_(EVP_CIPHER_CTX_new()), aes_(useAES) {
  // The key schedule is set once; each message only sets its nonce.
  EVP_CipherInit_ex(ctxOf(ctx_), useAES ? EVP_aes_256_gcm() : EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1);
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctxOf(ctx_)); }

const Nonce& Aead::next(const Nonce* given) {
  if (given) return *given;
  for (size_t i = kNonceSize; i-- > 0;) {
    if (++nonce[i] != 0) break;
  }
  return nonce;
}

Result<void> Aead::Seal(std::span<uint8_t> out, std::span<const uint8_t> plain, std::span<const uint8_t> ad,
                        const Nonce* given) {
  const Nonce& n = next(given);
  EVP_CIPHER_CTX* c = ctxOf(ctx_);
  int len = 0;
  // Null cipher and key keep the schedule set by the constructor. The order is fixed by the AEAD
  // interface: nonce, additional data, plaintext, final, and only then the tag, which is stored
  // right behind the ciphertext.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, n.data(), 1) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) ||
      (!plain.empty() && EVP_CipherUpdate(c, out.data(), &len, plain.data(), int(plain.size())) != 1) ||
      EVP_CipherFinal_ex(c, out.data() + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kOverhead), out.data() + plain.size()) != 1) {
    return Fail("cipher: seal failed");
  }
  return {};
}

Result<void> Aead::Open(std::span<uint8_t> out, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
                        const Nonce* given) {
  // The counter advances before any check, so a failed opening uses up a nonce too.
  const Nonce& n = next(given);
  if (sealed.size() < kOverhead) return Fail(ErrOpen());
  const size_t len = sealed.size() - kOverhead;
  // The tag is copied because the EVP control call takes a non-const pointer.
  std::array<uint8_t, kOverhead> tag;
  std::memcpy(tag.data(), sealed.data() + len, kOverhead);
  EVP_CIPHER_CTX* c = ctxOf(ctx_);
  int got = 0;
  // The tag has to be set before the final call, since that call does the comparison.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, n.data(), 0) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(c, nullptr, &got, ad.data(), int(ad.size())) != 1) ||
      (len > 0 && EVP_CipherUpdate(c, out.data(), &got, sealed.data(), int(len)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kOverhead), tag.data()) != 1 ||
      EVP_CipherFinal_ex(c, out.data() + len, &got) != 1) {
    // Nothing of a failed opening may be used.
    if (!out.empty()) std::memset(out.data(), 0, out.size());
    return Fail(ErrOpen());
  }
  return {};
}

AeadPtr NewAEAD(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES) {
  const auto k = derive(context, key);
  return std::make_unique<Aead>(k, useAES);
}

Ctr::Ctr(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> iv) : ctx_(EVP_CIPHER_CTX_new()) {
  EVP_EncryptInit_ex(ctxOf(ctx_), EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
}

Ctr::~Ctr() { EVP_CIPHER_CTX_free(ctxOf(ctx_)); }

// Works in place and goes on where the last call stopped, so masking 5 bytes twice equals masking
// 10 bytes once.
void Ctr::Xor(std::span<uint8_t> b) {
  int n = 0;
  if (!b.empty()) EVP_EncryptUpdate(ctxOf(ctx_), b.data(), &n, b.data(), int(b.size()));
}

CtrPtr NewCTR(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv) {
  static constexpr std::string_view kContext = "VLESS";
  const auto k = derive(std::span(reinterpret_cast<const uint8_t*>(kContext.data()), kContext.size()), key);
  return std::make_unique<Ctr>(k, iv);
}

size_t HeaderLength(std::span<const uint8_t, kHeaderSize> h) {
  // 0 lies below kMinBody, so DecodeHeader refuses a wrong prefix with the same range check. For a
  // good one, 0x20 0x10 gives 8208.
  if (h[0] != 23 || h[1] != 3 || h[2] != 3) return 0;
  return size_t(h[3]) << 8 | h[4];
}

Result<size_t> DecodeHeader(std::span<const uint8_t, kHeaderSize> h) {
  const size_t l = HeaderLength(h);
  if (l < kMinBody || l > kMaxBody) return Fail(Errorf("%w: {}", ErrInvalidHeader(), ByteList(h)));
  return l;
}

}  // namespace lunvo::transport::vless::encryption
