/*
 * Turns a method name and password into a fixed set of keys, and builds and opens the client's
 * datagrams with them. Method::New yields a shared, const Method; streams and datagram sessions
 * made from it each hold a reference, so the keys live as long as their last user.
 * UDPSession::Pack numbers and seals outgoing datagrams, and Unpack opens replies in place and
 * ties them to the session by its id. A session has no lock: two Pack calls must not overlap, nor
 * two Unpack calls, since each changes a counter or a cached cipher.
 */
#include "transport/shadowsocks/shadowaead2022/method.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include "common/base/base64.h"
#include "common/base/strings.h"
#include "common/crypto/blake3.h"
#include "transport/shadowsocks/shadowaead2022/conn.h"

namespace lunvo::transport::shadowsocks::shadowaead2022 {

namespace {

constexpr size_t kTag = 16;

// keySize is the length both of a configured key and of the subkeys derived from it. aes picks the
// datagram layout and decides whether identity keys are allowed.
struct MethodInfo {
  std::string_view name;
  shadowaead::Construction construction;
  size_t keySize;
  bool aes;
};
// Names must be lower case here, because lookups compare them with a lower-cased input.
constexpr MethodInfo kMethods[] = {
    {"2022-blake3-aes-128-gcm", shadowaead::Construction::AesGcm, 16, true},
    {"2022-blake3-aes-256-gcm", shadowaead::Construction::AesGcm, 32, true},
    {"2022-blake3-chacha20-poly1305", shadowaead::Construction::Chacha20Poly1305, 32, false},
    // The CCM methods take the AES methods' datagram form (AES block header) with CCM sealing.
    {"2022-blake3-aes-128-ccm", shadowaead::Construction::AesCcm, 16, true},
    {"2022-blake3-aes-256-ccm", shadowaead::Construction::AesCcm, 32, true},
    // Streams under ChaCha8-Poly1305; datagrams, like every non-AES method's, under the
    // XChaCha construction, whose "8" variant peers build with the full 20 rounds.
    {"2022-blake3-chacha8-poly1305", shadowaead::Construction::Chacha8Poly1305, 32, false},
};

// Standard base64 with padding (as the keys are written).
Result<std::vector<uint8_t>> decodeBase64(std::string_view s) {
  // Empty input is refused here, so a password with a trailing ":" fails instead of adding an
  // empty key.
  auto bytes = s.empty() ? std::nullopt : DecodeBase64(s, {});
  if (!bytes) return Fail("illegal base64 data");
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

// Big-endian, as are the 64-bit helpers below: 300 is written as 0x01 0x2C. Bits above the low 16
// are dropped.
void putU16(std::byte* p, size_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
void putU64(std::byte* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::byte(v >> (56 - 8 * i));
}
uint64_t getU64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | uint8_t(p[i]);
  return v;
}

// Runs one raw 16-byte block; the key's length, 16 or 32 bytes, selects AES-128 or AES-256, and
// other lengths fail.
Result<void> aesEcb(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16], bool encrypt) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 32 ? EVP_aes_256_ecb() : nullptr;
  if (!c) return Fail("shadowsocks 2022: bad AES key length");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  // Padding must be off: with it on, a decryption would hold back its last block and n would be 0
  // instead of 16.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_CipherUpdate(ctx.get(), out, &n, in, 16) != 1 || n != 16)
    return Fail("shadowsocks 2022: AES block cipher failed");
  return {};
}

const Error& errShortPacket() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("shadowsocks 2022: short packet"));
  return e;
}

}  // namespace

Result<void> AesEcbEncryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]) {
  return aesEcb(key, in, out, true);
}
Result<void> AesEcbDecryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]) {
  return aesEcb(key, in, out, false);
}

int64_t Now(const Clock& c) {
  if (c) return c();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The output is as long as the key, so a 16-byte key gives an AES-128 subkey. Streams pass the
// request's salt, while datagrams pass the 8 bytes of a session id. The context string and the
// order of key and salt must match the peer's.
std::vector<uint8_t> SessionSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  common::crypto::Blake3 h = common::crypto::Blake3::DeriveKey("shadowsocks 2022 session subkey");
  h.Update(key);
  h.Update(salt);
  std::vector<uint8_t> out(key.size());
  h.Finalize(out);
  return out;
}

std::vector<uint8_t> IdentitySubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  // Differs from SessionSubkey only in the context string, which keeps the two subkeys unrelated
  // even for the same key and salt.
  common::crypto::Blake3 h = common::crypto::Blake3::DeriveKey("shadowsocks 2022 identity subkey");
  h.Update(key);
  h.Update(salt);
  std::vector<uint8_t> out(key.size());
  h.Finalize(out);
  return out;
}

bool Method::IsMethod(std::string_view name) {
  const auto l = AsciiLower(name);
  for (const auto& m : kMethods)
    if (m.name == l) return true;
  return false;
}

Result<std::shared_ptr<const Method>> Method::New(std::string_view name, std::string_view password, Clock clock) {
  const auto l = AsciiLower(name);
  const MethodInfo* info = nullptr;
  for (const auto& m : kMethods)
    if (m.name == l) info = &m;
  if (!info) return Fail("cipher not supported");
  if (password.empty()) return Fail("shadowsocks 2022: missing password");
  std::shared_ptr<Method> m(new Method());
  m->construction_ = info->construction;
  m->keySize_ = info->keySize;
  m->aes_ = info->aes;
  m->clock_ = std::move(clock);
  size_t start = 0;
  // Runs once per ":"-separated part, and at least once: "A:B" gives keys_ = {A, B}, where B is
  // the user key that keys_.back() returns elsewhere.
  while (true) {
    const size_t colon = password.find(':', start);
    const auto part = password.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    auto key = decodeBase64(part);
    if (!key) return Fail(Errorf("shadowsocks 2022: decode key: %w", key.error()));
    if (key->size() != info->keySize)
      return Failf("shadowsocks 2022: bad key length: need {} bytes, got {}", info->keySize, key->size());
    m->keys_.push_back(std::move(*key));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (m->keys_.size() > 1 && !m->aes_) return Fail("shadowsocks 2022: identity keys need an AES method");
  // Hashes start at the second key, so keyHashes_[i] belongs to keys_[i + 1]. Three keys give two
  // hashes, one for each identity header that Pack writes.
  for (size_t i = 1; i < m->keys_.size(); ++i) {
    const auto h = common::crypto::Blake3Hash(m->keys_[i]);
    std::array<uint8_t, 16> first;
    std::memcpy(first.data(), h.data(), 16);
    m->keyHashes_.push_back(first);
  }
  return std::shared_ptr<const Method>(std::move(m));
}

NetConnPtr Method::DialEarlyConn(NetConnPtr&& conn, std::vector<uint8_t> destination) const {
  // shared_from_this needs a Method already owned by a shared_ptr; the private constructor leaves
  // New as the way to get one.
  return std::make_unique<Conn>(std::move(conn), shared_from_this(), std::move(destination));
}

Task<Result<NetConnPtr>> Method::DialConn(NetConnPtr&& conn, std::vector<uint8_t> destination) const {
  auto c = std::make_unique<Conn>(std::move(conn), shared_from_this(), std::move(destination));
  // The empty Write makes the stream send its request header now. If it fails, c is destroyed here
  // together with the connection it took over.
  if (auto w = co_await c->Write({}); !w) co_return Fail(w.error());
  co_return NetConnPtr(std::move(c));
}

std::unique_ptr<UDPSession> Method::NewUDPSession() const { return std::make_unique<UDPSession>(shared_from_this()); }

// Lengths include the type byte and the two port bytes: 7 for IPv4, 19 for IPv6, and 15 for a
// domain of 11 characters (1 + 1 + 11 + 2).
size_t SocksAddrLen(std::span<const std::byte> p) {
  if (p.empty()) return 0;
  size_t n = 0;
  switch (uint8_t(p[0])) {
    case 1: n = 1 + 4 + 2; break;
    case 4: n = 1 + 16 + 2; break;
    case 3:
      if (p.size() < 2) return 0;
      n = 1 + 1 + uint8_t(p[1]) + 2;
      break;
    default: return 0;
  }
  // A result above 0 lies within p, so callers may split p at it without another check.
  return n <= p.size() ? n : 0;
}

UDPSession::UDPSession(MethodPtr m) : m_(std::move(m)) {
  RAND_bytes(reinterpret_cast<uint8_t*>(&sessionID_), sizeof sessionID_);
}

Result<std::vector<std::byte>> UDPSession::Pack(std::span<const uint8_t> address, std::span<const std::byte> payload) {
  // The id is used up before anything can fail, so a failed call leaves a gap instead of a
  // repeated id. In the AES form the nonce contains this id, and repeating it would repeat a nonce
  // under the same key.
  const uint64_t pid = packetID_++;
  const size_t body = 1 + 8 + 2 + address.size() + payload.size();
  const auto& keys = m_->keys_;
  std::vector<std::byte> out;
  auto fillBody = [&](std::byte* p) {
    p[0] = std::byte(0);
    putU64(p + 1, uint64_t(Now(m_->clock_)));
    putU16(p + 9, 0);  // no padding
    std::memcpy(p + 11, address.data(), address.size());
    // The test keeps memcpy from being given the null pointer an empty span may hold.
    if (!payload.empty()) std::memcpy(p + 11 + address.size(), payload.data(), payload.size());
  };
  if (m_->aes_) {
    // Separate header (session id, packet id) in one AES block, identity headers, sealed body
    // whose nonce is the header's last 12 bytes.
    const size_t eih = 16 * (keys.size() - 1);
    // With two keys, a 7-byte address and 100 bytes of payload, eih is 16 and body is 118, giving
    // 16 + 16 + 118 + 16 = 166 bytes.
    out.resize(16 + eih + body + kTag);
    uint8_t header[16];
    putU64(reinterpret_cast<std::byte*>(header), sessionID_);
    putU64(reinterpret_cast<std::byte*>(header + 8), pid);
    // The subkey depends on sessionID_, which stays fixed, so one cipher serves the whole session.
    if (!enc_) {
      std::array<uint8_t, 8> sid;
      std::memcpy(sid.data(), header, 8);
      auto a = shadowaead::NewAead(m_->construction_, SessionSubkey(keys.back(), sid));
      if (!a) return Fail(a.error());
      enc_ = std::move(*a);
    }
    std::byte* b = out.data() + 16 + eih;
    fillBody(b);
    if (auto r = enc_->Seal({b, body + kTag}, std::span<const uint8_t>(header + 4, 12), {b, body}); !r) return Fail(r.error());
    // Header i is the plain id block XORed with the hash of the next key, encrypted under
    // keys_[i]. The holder of keys_[i] can undo both and learn whose key comes next. With a single
    // key the loop does nothing.
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      uint8_t x[16];
      for (int k = 0; k < 16; ++k) x[k] = header[k] ^ m_->keyHashes_[i][k];
      if (auto r = aesEcb(keys[i], x, reinterpret_cast<uint8_t*>(out.data() + 16 + 16 * i), true); !r) return Fail(r.error());
    }
    // The id block goes under the first key, because the first hop must read it; with one key that
    // is the user key.
    if (auto r = aesEcb(keys.front(), header, reinterpret_cast<uint8_t*>(out.data()), true); !r) return Fail(r.error());
    return out;
  }
  // ChaCha: a random 24-byte nonce, then everything sealed with XChaCha20-Poly1305 under the key.
  out.resize(24 + 16 + body + kTag);
  // The key here is the configured one and does not change between datagrams, so only the nonce
  // sets them apart; without random bytes nothing may be sent.
  if (RAND_bytes(reinterpret_cast<uint8_t*>(out.data()), 24) != 1) return Fail("shadowsocks 2022: random source failed");
  std::byte* p = out.data() + 24;
  putU64(p, sessionID_);
  putU64(p + 8, pid);
  fillBody(p + 16);
  auto a = shadowaead::NewAead(shadowaead::Construction::XChacha20Poly1305, keys.back());
  if (!a) return Fail(a.error());
  if (auto r = (*a)->Seal({p, 16 + body + kTag}, std::span(reinterpret_cast<const uint8_t*>(out.data()), 24), {p, 16 + body}); !r)
    return Fail(r.error());
  return out;
}

Result<UDPSession::Unpacked> UDPSession::Unpack(std::span<std::byte> d) {
  std::span<std::byte> plain;  // server session id, packet id, then the body
  if (m_->aes_) {
    // Also keeps the later subtraction of kTag from wrapping around.
    if (d.size() < 16 + kTag) return Fail(errShortPacket());
    uint8_t header[16];
    if (auto r = aesEcb(m_->keys_.back(), reinterpret_cast<const uint8_t*>(d.data()), header, false); !r)
      return Fail(r.error());
    const uint64_t sid = getU64(reinterpret_cast<const std::byte*>(header));
    // A new server session id means a new subkey. The test of dec_ covers the first reply and the
    // one after a failed open, when serverSession_ may hold an id with no cipher behind it.
    if (!dec_ || sid != serverSession_) {
      auto a = shadowaead::NewAead(m_->construction_,
                                   SessionSubkey(m_->keys_.back(), std::span<const uint8_t>(header, 8)));
      if (!a) return Fail(a.error());
      dec_ = std::move(*a);
      serverSession_ = sid;
    }
    auto body = d.subspan(16);
    if (auto r = dec_->Open(body.first(body.size() - kTag), std::span<const uint8_t>(header + 4, 12), body); !r) {
      dec_.reset();  // a forged session id must not replace the key of the real one
      return Fail(r.error());
    }
    // Puts the decrypted ids in front of the opened body, so that both forms continue with the
    // same layout: 16 bytes of ids, then the body.
    std::memcpy(d.data(), header, 16);
    plain = d.first(16 + body.size() - kTag);
  } else {
    if (d.size() < 24 + 16 + kTag) return Fail(errShortPacket());
    auto a = shadowaead::NewAead(shadowaead::Construction::XChacha20Poly1305, m_->keys_.back());
    if (!a) return Fail(a.error());
    auto sealed = d.subspan(24);
    if (auto r = (*a)->Open(sealed.first(sealed.size() - kTag), std::span(reinterpret_cast<const uint8_t*>(d.data()), 24), sealed); !r)
      return Fail(r.error());
    plain = sealed.first(sealed.size() - kTag);
  }
  // type, timestamp, client session id, padding length, padding, address, payload
  if (plain.size() < 16 + 1 + 8 + 8 + 2) return Fail(errShortPacket());
  auto p = plain.subspan(16);
  // Type 1 marks a server's datagram. Pack writes 0, so a datagram of our own sent back to us is
  // refused.
  if (uint8_t(p[0]) != 1) return Fail("shadowsocks 2022: bad header type");
  if (!TimestampFresh(Now(m_->clock_), getU64(p.data() + 1))) return Fail("shadowsocks 2022: bad timestamp");
  if (getU64(p.data() + 9) != sessionID_) return Fail("shadowsocks 2022: bad client session id");
  const size_t padding = size_t(uint8_t(p[17])) << 8 | uint8_t(p[18]);
  // Skips type (1), timestamp (8), client session id (8) and padding length (2).
  p = p.subspan(19);
  if (padding > p.size()) return Fail(errShortPacket());
  p = p.subspan(padding);
  const size_t al = SocksAddrLen(p);
  if (al == 0) return Fail("shadowsocks 2022: bad address");
  return Unpacked{p.first(al), p.subspan(al)};
}

}  // namespace lunvo::transport::shadowsocks::shadowaead2022
