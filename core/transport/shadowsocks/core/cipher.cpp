/*
 * Turns a cipher name and a key or password into a Cipher object that wraps stream and packet
 * connections. PickCipher normalises the name, looks it up in the AEAD table and then in the
 * stream table, settles the key and calls the constructor found there. The result is an adapter
 * that holds the underlying cipher and its key and passes that cipher to each connection it wraps.
 * The tables are built on first use and never change afterwards.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "transport/shadowsocks/shadowaead/conn.h"
#include "transport/shadowsocks/shadowaead/packet.h"

namespace lunvo::transport::shadowsocks::core {

namespace {

using AeadNew = Result<shadowaead::CipherPtr> (*)(std::span<const uint8_t>);
using StreamNew = Result<shadowstream::CipherPtr> (*)(std::span<const uint8_t>);

// Maps each name to its key size and constructor. The AES sizes share a constructor that receives
// only the key, so the size listed here is what holds a name to its variant.
const std::map<std::string, std::pair<size_t, AeadNew>, std::less<>>& aeadTable() {
  static const std::map<std::string, std::pair<size_t, AeadNew>, std::less<>> t = {
      {"AEAD_AES_128_GCM", {16, &shadowaead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, &shadowaead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, &shadowaead::AESGCM}},
      {"AEAD_AES_128_CCM", {16, &shadowaead::AESCCM}},
      {"AEAD_AES_192_CCM", {24, &shadowaead::AESCCM}},
      {"AEAD_AES_256_CCM", {32, &shadowaead::AESCCM}},
      {"AEAD_CHACHA20_POLY1305", {32, &shadowaead::Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, &shadowaead::XChacha20Poly1305}},
      {"AEAD_CHACHA8_POLY1305", {32, &shadowaead::Chacha8Poly1305}},
      {"AEAD_XCHACHA8_POLY1305", {32, &shadowaead::XChacha8Poly1305}},
  };
  return t;
}

const std::map<std::string, std::pair<size_t, StreamNew>, std::less<>>& streamTable() {
  static const std::map<std::string, std::pair<size_t, StreamNew>, std::less<>> t = {
      {"RC4-MD5", {16, &shadowstream::RC4MD5}},       {"AES-128-CTR", {16, &shadowstream::AESCTR}},
      {"AES-192-CTR", {24, &shadowstream::AESCTR}},   {"AES-256-CTR", {32, &shadowstream::AESCTR}},
      {"AES-128-CFB", {16, &shadowstream::AESCFB}},   {"AES-192-CFB", {24, &shadowstream::AESCFB}},
      {"AES-256-CFB", {32, &shadowstream::AESCFB}},   {"CHACHA20", {32, &shadowstream::ChaCha20}},
      {"CHACHA20-IETF", {32, &shadowstream::Chacha20IETF}}, {"XCHACHA20", {32, &shadowstream::Xchacha20}},
  };
  return t;
}

// Maps the common names to the keys of aeadTable. They are in upper case because PickCipher
// converts the name before looking it up.
const std::map<std::string, std::string, std::less<>>& aliases() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},
      {"AES-256-CCM", "AEAD_AES_256_CCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  return t;
}

class aeadCipher final : public Cipher {
public:
  aeadCipher(shadowaead::CipherPtr c, std::vector<uint8_t> key) : c_(std::move(c)), key_(std::move(key)) {}
  // The parameter c is the connection and c_ the cipher. c_ is passed without being moved from, so
  // one object can wrap many connections.
  NetConnPtr StreamConn(NetConnPtr&& c) const override { return std::make_unique<shadowaead::Conn>(std::move(c), c_); }
  NetPacketConnPtr PacketConn(NetPacketConnPtr&& pc) const override {
    return std::make_unique<shadowaead::PacketConn>(std::move(pc), c_);
  }
  const std::vector<uint8_t>& Key() const override { return key_; }

private:
  shadowaead::CipherPtr c_;
  std::vector<uint8_t> key_;
};

class streamCipher final : public Cipher {
public:
  streamCipher(shadowstream::CipherPtr c, std::vector<uint8_t> key) : c_(std::move(c)), key_(std::move(key)) {}
  NetConnPtr StreamConn(NetConnPtr&& c) const override { return std::make_unique<shadowstream::Conn>(std::move(c), c_); }
  NetPacketConnPtr PacketConn(NetPacketConnPtr&& pc) const override {
    return std::make_unique<shadowstream::PacketConn>(std::move(pc), c_);
  }
  const std::vector<uint8_t>& Key() const override { return key_; }
  // Overridden here alone; aeadCipher and dummy keep the default of the base class.
  std::optional<size_t> StreamIVSize() const override { return c_->IVSize(); }

private:
  shadowstream::CipherPtr c_;
  std::vector<uint8_t> key_;
};

// Hands back the connection it was given, so data passes without encryption.
class dummy final : public Cipher {
public:
  NetConnPtr StreamConn(NetConnPtr&& c) const override { return std::move(c); }
  NetPacketConnPtr PacketConn(NetPacketConnPtr&& pc) const override { return std::move(pc); }
  const std::vector<uint8_t>& Key() const override {
    // Static because Key returns a reference, which has to outlive the call.
    static const std::vector<uint8_t> none;
    return none;
  }
};

}  // namespace

// Derives n key bytes from the password by chained MD5 without a salt: the first block is
// MD5(password), and each later one is MD5(previous block + password). For n = 24 two rounds give
// 32 bytes, which are cut to 24. The result must stay bit for bit the same, or peers that share a
// password would no longer agree on the key.
std::vector<uint8_t> Kdf(std::string_view password, size_t n) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> prev;
  while (out.size() < n) {
    std::vector<uint8_t> in(prev);
    in.insert(in.end(), password.begin(), password.end());
    uint8_t d[16];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), d, &len, EVP_md5(), nullptr);
    out.insert(out.end(), d, d + 16);
    prev.assign(d, d + 16);
  }
  out.resize(n);
  return out;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password) {
  std::string upper(name);
  // The unsigned char parameter matters, as toupper is undefined for negative values other than
  // EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Returns before any key handling, so the key and password are ignored.
  if (upper == "DUMMY") return CipherPtr(std::make_shared<dummy>());
  // A name without an alias stays as it is, so table names such as AEAD_AES_128_GCM and the stream
  // ciphers work directly.
  if (auto a = aliases().find(upper); a != aliases().end()) upper = a->second;
  if (auto it = aeadTable().find(upper); it != aeadTable().end()) {
    auto [size, make] = it->second;
    // A given key is used as it stands and the password is then ignored. With no key, Kdf yields
    // exactly size bytes, so the check below can fail only for a given key: 16 bytes for
    // AES-256-GCM end in KeySizeError(32).
    std::vector<uint8_t> k = key.empty() ? Kdf(password, size) : std::vector<uint8_t>(key.begin(), key.end());
    if (k.size() != size) return Fail(shadowaead::KeySizeError(size));
    // Must come before k is moved into the adapter, which keeps the bytes for Key().
    auto c = make(k);
    if (!c) return Fail(c.error());
    return CipherPtr(std::make_shared<aeadCipher>(std::move(*c), std::move(k)));
  }
  if (auto it = streamTable().find(upper); it != streamTable().end()) {
    auto [size, make] = it->second;
    // The same key rules as for AEAD ciphers, down to the error type: AES-192-CTR takes a 24-byte
    // key or derives one.
    std::vector<uint8_t> k = key.empty() ? Kdf(password, size) : std::vector<uint8_t>(key.begin(), key.end());
    if (k.size() != size) return Fail(shadowaead::KeySizeError(size));
    auto c = make(k);
    if (!c) return Fail(c.error());
    return CipherPtr(std::make_shared<streamCipher>(std::move(*c), std::move(k)));
  }
  return Fail("cipher not supported");
}

}  // namespace lunvo::transport::shadowsocks::core
