/*
 * Turns a key into a Cipher, and a Cipher plus an IV into a Keystream that XORs bytes, then
 * applies that to stream connections and datagrams. The Cipher holds just the key and is const, so
 * connections can share one; position lives in the Keystream made for each direction or datagram.
 * A stream sends its IV once ahead of the first ciphertext, and both ends must then consume the
 * keystream byte for byte in step. A datagram carries its own IV through Pack and UnpackInplace,
 * so it deciphers without regard to loss or order of the others.
 */
#include "transport/shadowsocks/shadowstream/stream.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

#include "common/net/read_full.h"

namespace lunvo::transport::shadowsocks::shadowstream {

namespace {

// Bounds the ciphertext buffer a Conn keeps: a write of 40000 bytes goes out as 16384, 16384 and
// 7232.
constexpr size_t kWriteChunk = 16384;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Owns the context it is given and keeps the keystream position in it, so consecutive XOR calls
// continue one stream however the data is split.
class evpStream final : public Keystream {
public:
  explicit evpStream(EVP_CIPHER_CTX* c) : ctx_(c) {}
  void XOR(std::span<std::byte> dst, std::span<const std::byte> src) override {
    // Stream modes: the output has the input's length and the update cannot fail once keyed.
    int n = 0;
    for (size_t off = 0; off < src.size();) {
      // OpenSSL takes the length as an int, so a span too large for one is fed in steps of at most
      // 2^30 bytes.
      const int step = int(std::min<size_t>(src.size() - off, 1 << 30));
      EVP_CipherUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(dst.data() + off), &n,
                       reinterpret_cast<const unsigned char*>(src.data() + off), step);
      off += size_t(step);
    }
  }

private:
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

// Gives a keyed context wrapped as a Keystream. The raw context is freed here on failure and
// belongs to evpStream on success.
Result<KeystreamPtr> evpKeystream(const EVP_CIPHER* cipher, std::span<const uint8_t> key, const uint8_t* iv, bool enc) {
  if (!cipher) return Fail("cipher not supported");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The order matters: the first call selects the cipher, the key length is then set on it, and
  // the last call loads the key and IV. RC4 takes keys of varying length, so its length must be
  // known before the key is read.
  if (!c || EVP_CipherInit_ex(c, cipher, nullptr, nullptr, nullptr, enc ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_key_length(c, int(key.size())) != 1 ||
      EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), iv, enc ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    return Fail("cipher: key set-up failed");
  }
  return KeystreamPtr(std::make_unique<evpStream>(c));
}

enum class Kind { ChaCha, ChaChaIETF, XChaCha, Ctr, Cfb, Rc4Md5 };

// RC4 lives in OpenSSL 3's legacy provider; loaded once, beside the default one.
const EVP_CIPHER* rc4() {
  // The static initialiser runs once even with concurrent callers, and its result is kept for the
  // life of the process, a null one included.
  static const EVP_CIPHER* c = [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one, so
    // without this line the other algorithms could no longer be found.
    OSSL_PROVIDER_load(nullptr, "default");
    return EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  }();
  return c;
}

// A size other than 16 or 24 selects AES-256, so this relies on aesCipher having let through just
// 16, 24 and 32.
const EVP_CIPHER* aes(Kind k, size_t n) {
  if (k == Kind::Ctr) return n == 16 ? EVP_aes_128_ctr() : n == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
  return n == 16 ? EVP_aes_128_cfb128() : n == 24 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
}

class cipher final : public Cipher {
public:
  cipher(Kind k, std::span<const uint8_t> key) : k_(k), key_(key.begin(), key.end()) {}
  size_t IVSize() const override {
    switch (k_) {
      case Kind::ChaCha: return 8;
      case Kind::ChaChaIETF: return 12;
      case Kind::XChaCha: return 24;
      default: return 16;
    }
  }
  Result<KeystreamPtr> Encrypter(std::span<const uint8_t> iv) const override { return make(iv, true); }
  // CFB feeds ciphertext back into its state, so deciphering has to know which side is the
  // ciphertext. The other kinds make the same keystream both ways and use the enciphering set-up
  // for both.
  Result<KeystreamPtr> Decrypter(std::span<const uint8_t> iv) const override { return make(iv, k_ != Kind::Cfb); }

private:
  // The IV must be IVSize() bytes long: the cases below read fixed offsets from it and do not
  // check its length.
  Result<KeystreamPtr> make(std::span<const uint8_t> iv, bool enc) const {
    // OpenSSL's ChaCha20 takes 16 bytes: a 32-bit little-endian block counter, then a 12-byte
    // nonce. The original ChaCha20 has a 64-bit counter and an 8-byte nonce: the same state
    // words with eight zero bytes of counter in front.
    uint8_t block[16] = {};
    switch (k_) {
      case Kind::ChaChaIETF:
        std::memcpy(block + 4, iv.data(), 12);
        return evpKeystream(EVP_chacha20(), key_, block, true);
      case Kind::ChaCha:
        std::memcpy(block + 8, iv.data(), 8);
        return evpKeystream(EVP_chacha20(), key_, block, true);
      case Kind::XChaCha: {
        // sodium_init gives 1 when the library is already initialised, so just a negative result
        // is a failure.
        if (sodium_init() < 0) return Fail("cipher: libsodium cannot start");
        uint8_t sub[32];
        // The 24-byte IV is split: its first 16 bytes and the key give a 32-byte subkey, and its
        // last 8 become the nonce of the ChaCha20 run under that subkey.
        crypto_core_hchacha20(sub, iv.data(), key_.data(), nullptr);
        std::memcpy(block + 8, iv.data() + 16, 8);
        auto k = evpKeystream(EVP_chacha20(), sub, block, true);
        // The context has taken in the subkey by now, so the stack copy is wiped, also when the
        // set-up failed.
        sodium_memzero(sub, sizeof sub);
        return k;
      }
      case Kind::Ctr:
      case Kind::Cfb: return evpKeystream(aes(k_, key_.size()), key_, iv.data(), enc);
      case Kind::Rc4Md5: {
        // The RC4 key is MD5(key, IV). RC4 has no IV input of its own, so this hash is what makes
        // each IV give a different keystream.
        std::vector<uint8_t> material(key_);
        material.insert(material.end(), iv.begin(), iv.end());
        uint8_t rc4key[16];
        unsigned int len = 0;
        EVP_Digest(material.data(), material.size(), rc4key, &len, EVP_md5(), nullptr);
        return evpKeystream(rc4(), rc4key, nullptr, true);
      }
    }
    return Fail("cipher not supported");
  }
  Kind k_;
  std::vector<uint8_t> key_;
};

Error keySizeError(size_t need) { return Error::New(fmt::format("key size error: need {} bytes", need)); }

Result<CipherPtr> aesCipher(Kind k, std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Fail(Error::New(fmt::format("crypto/aes: invalid key size {}", key.size())));
  return CipherPtr(std::make_shared<cipher>(k, key));
}

}  // namespace

Result<CipherPtr> ChaCha20(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(keySizeError(32));
  return CipherPtr(std::make_shared<cipher>(Kind::ChaCha, key));
}
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(keySizeError(32));
  return CipherPtr(std::make_shared<cipher>(Kind::ChaChaIETF, key));
}
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail(keySizeError(32));
  return CipherPtr(std::make_shared<cipher>(Kind::XChaCha, key));
}
Result<CipherPtr> AESCTR(std::span<const uint8_t> key) { return aesCipher(Kind::Ctr, key); }
Result<CipherPtr> AESCFB(std::span<const uint8_t> key) { return aesCipher(Kind::Cfb, key); }
// No key size is checked here, as MD5 reduces whatever length is given to the 16 bytes RC4 gets.
Result<CipherPtr> RC4MD5(std::span<const uint8_t> key) {
  if (!rc4()) return Fail("cipher not supported: RC4 is unavailable in this OpenSSL");
  return CipherPtr(std::make_shared<cipher>(Kind::Rc4Md5, key));
}

Conn::Conn(NetConnPtr&& inner, CipherPtr cipher) : BasicForwardingConn(std::move(inner)), cipher_(std::move(cipher)) {}

Result<std::vector<uint8_t>> Conn::ObtainWriteIV() {
  // An IV once chosen is given again, so a caller that asks before the first write sees the one
  // Write will send. An empty writeIV_ cannot match, since the shortest IV has 8 bytes.
  if (writeIV_.size() == cipher_->IVSize()) return writeIV_;
  std::vector<uint8_t> iv(cipher_->IVSize());
  if (RAND_bytes(iv.data(), int(iv.size())) != 1) return Fail("shadowsocks: random source failed");
  writeIV_ = iv;
  return iv;
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  // enc_ is set after the IV has gone out, so it also marks that the IV is sent. An empty first
  // write still sends the IV and returns 0.
  if (!enc_) {
    auto iv = ObtainWriteIV();
    if (!iv) co_return Fail(iv.error());
    if (auto w = co_await inner_->Write(std::as_bytes(std::span(*iv))); !w) co_return Fail(w.error());
    auto k = cipher_->Encrypter(*iv);
    if (!k) co_return Fail(k.error());
    enc_ = std::move(*k);
    wbuf_.resize(kWriteChunk);
  }
  size_t done = 0;
  while (done < b.size()) {
    const size_t n = std::min(kWriteChunk, b.size() - done);
    // The caller's bytes are const, so the ciphertext is made in wbuf_.
    enc_->XOR(std::span(wbuf_).first(n), b.subspan(done, n));
    if (auto w = co_await inner_->Write(std::span(wbuf_).first(n)); !w) co_return Fail(w.error());
    done += n;
  }
  co_return b.size();
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (!dec_) {
    // The peer's IV, kept as it comes: a read that fails or times out inside it (a timed-out
    // read moves no byte) leaves the rest of it for the next call.
    readIV_.resize(cipher_->IVSize());
    if (auto r = co_await common::net::ReadFullFrom(*inner_, std::as_writable_bytes(std::span(readIV_)), ivGot_); !r) {
      co_return Fail(r.error());
    }
    auto k = cipher_->Decrypter(readIV_);
    if (!k) co_return Fail(k.error());
    dec_ = std::move(*k);
  }
  auto n = co_await inner_->Read(b);
  if (!n) co_return Fail(n.error());
  // Exactly the bytes received are deciphered, which keeps the keystream level with the peer's for
  // the next read.
  dec_->XOR(b.first(*n), b.first(*n));
  co_return *n;
}

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c) {
  const size_t ivs = c.IVSize();
  // The result is the IV followed by equally long ciphertext: 5 bytes under a 16-byte IV need 21.
  if (dst.size() < ivs + plaintext.size()) return Fail("short buffer");
  auto* iv = reinterpret_cast<uint8_t*>(dst.data());
  if (RAND_bytes(iv, int(ivs)) != 1) return Fail("shadowsocks: random source failed");
  auto k = c.Encrypter({iv, ivs});
  if (!k) return Fail(k.error());
  (*k)->XOR(dst.subspan(ivs, plaintext.size()), plaintext);
  return dst.first(ivs + plaintext.size());
}

Result<std::span<std::byte>> UnpackInplace(std::span<std::byte> pkt, const Cipher& c) {
  const size_t ivs = c.IVSize();
  // A datagram of just the IV is accepted and gives an empty payload.
  if (pkt.size() < ivs) return Fail("short packet");
  auto k = c.Decrypter({reinterpret_cast<const uint8_t*>(pkt.data()), ivs});
  if (!k) return Fail(k.error());
  auto rest = pkt.subspan(ivs);
  (*k)->XOR(rest, rest);
  return rest;
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> b, const Addr& to) {
  // With a 16-byte IV this leaves room for 65520 bytes of payload; more fails in Pack with "short
  // buffer".
  std::vector<std::byte> buf(65536);
  auto pkt = Pack(buf, b, *cipher_);
  if (!pkt) co_return Fail(pkt.error());
  auto w = co_await inner_->WriteTo(*pkt, to);
  if (!w) co_return Fail(w.error());
  // The count is that of the payload, without the IV that went with it.
  co_return b.size();
}

// The caller's buffer first receives the IV too, so 100 bytes of payload under a 16-byte IV need
// room for 116.
Task<Result<std::pair<size_t, Addr>>> PacketConn::ReadFrom(std::span<std::byte> b) {
  auto r = co_await inner_->ReadFrom(b);
  if (!r) co_return Fail(r.error());
  auto plain = UnpackInplace(b.first(r->first), *cipher_);
  if (!plain) co_return Fail(plain.error());
  // The payload sits behind the IV in the same buffer and moves to the front; the two ranges can
  // overlap, which memcpy does not allow.
  std::memmove(b.data(), plain->data(), plain->size());
  co_return std::pair{plain->size(), r->second};
}

}  // namespace lunvo::transport::shadowsocks::shadowstream
