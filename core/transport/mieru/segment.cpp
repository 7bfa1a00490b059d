#include "transport/mieru/segment.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>

namespace lunvo::transport::mieru {

namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint16_t get16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }

bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

std::array<uint8_t, 32> hintOf(std::string_view user, const uint8_t* prefix) {
  std::vector<uint8_t> in(user.begin(), user.end());
  in.insert(in.end(), prefix, prefix + 20);
  std::array<uint8_t, 32> d{};
  SHA256(in.data(), in.size(), d.data());
  return d;
}

}  // namespace

bool IsSessionType(SegmentType t) { return uint8_t(t) <= uint8_t(SegmentType::CloseSessionResponse); }
bool IsDataOrAckType(SegmentType t) {
  return uint8_t(t) >= uint8_t(SegmentType::DataClientToServer) && uint8_t(t) <= uint8_t(SegmentType::AckServerToClient);
}

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m) {
  std::array<uint8_t, kMetadataSize> b{};
  b[0] = uint8_t(m.type);
  put32(&b[2], m.timestamp);
  put32(&b[6], m.session_id);
  put32(&b[10], m.seq);
  if (IsSessionType(m.type)) {
    b[14] = m.status;
    put16(&b[15], m.payload_len);
    b[17] = m.padding_len;
  } else {
    put32(&b[14], m.unack_seq);
    put16(&b[18], m.window);
    b[20] = m.fragment;
    put16(&b[22], m.payload_len);
    b[24] = m.padding_len;
  }
  return b;
}

Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> b, uint32_t nowMinutes) {
  if (b[0] > uint8_t(SegmentType::AckServerToClient)) return Failf("invalid segment type: {}", b[0]);
  Metadata m;
  m.type = SegmentType(b[0]);
  if (b[1] != 0) return Fail("metadata has non-zero reserved bytes");
  m.timestamp = get32(&b[2]);
  m.session_id = get32(&b[6]);
  m.seq = get32(&b[10]);
  if (IsSessionType(m.type)) {
    m.status = b[14];
    m.payload_len = get16(&b[15]);
    m.padding_len = b[17];
    if (!allZero(&b[18], 14)) return Fail("metadata has non-zero reserved bytes");
  } else {
    m.unack_seq = get32(&b[14]);
    m.window = get16(&b[18]);
    m.fragment = b[20];
    if (b[21] != 0 || !allZero(&b[25], 7)) return Fail("metadata has non-zero reserved bytes");
    m.payload_len = get16(&b[22]);
    m.padding_len = b[24];
  }
  if (m.payload_len > kMaxPayload) return Failf("payload too large: {}", m.payload_len);
  const int64_t skew = int64_t(m.timestamp) - int64_t(nowMinutes);
  if (skew > kMaxClockSkewMinutes || skew < -kMaxClockSkewMinutes) return Fail("segment timestamp out of range");
  return m;
}

std::array<uint8_t, 32> HashPassword(std::string_view user, std::string_view password) {
  std::vector<uint8_t> in(password.begin(), password.end());
  in.push_back(0);
  in.insert(in.end(), user.begin(), user.end());
  std::array<uint8_t, 32> d{};
  SHA256(in.data(), in.size(), d.data());
  return d;
}

int64_t KeySlot(int64_t unixSeconds) {
  // Floor division, so times before the epoch (a broken clock) still round to a slot.
  int64_t shifted = unixSeconds + kKeySlotSeconds / 2;
  int64_t q = shifted / kKeySlotSeconds;
  if (shifted % kKeySlotSeconds < 0) --q;
  return q * kKeySlotSeconds;
}

Key DeriveKey(std::span<const uint8_t, 32> hashed, int64_t unixSeconds) {
  const uint64_t slot = uint64_t(KeySlot(unixSeconds));
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = uint8_t(slot >> (56 - 8 * i));
  uint8_t salt[32];
  SHA256(be, sizeof be, salt);
  Key k{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashed.data()), int(hashed.size()), salt, sizeof salt, 64, EVP_sha256(),
                    int(k.size()), k.data());
  return k;
}

std::array<Key, 3> CandidateKeys(std::span<const uint8_t, 32> hashed, int64_t unixSeconds) {
  return {DeriveKey(hashed, unixSeconds), DeriveKey(hashed, unixSeconds - kKeySlotSeconds),
          DeriveKey(hashed, unixSeconds + kKeySlotSeconds)};
}

Nonce NewNonce(std::string_view user) {
  Nonce n{};
  RAND_bytes(n.data(), 20);
  const auto h = hintOf(user, n.data());
  std::memcpy(n.data() + 20, h.data(), 4);
  return n;
}

bool HintMatches(const Nonce& n, std::string_view user) {
  const auto h = hintOf(user, n.data());
  return std::memcmp(n.data() + 20, h.data(), 4) == 0;
}

void Cipher::advance() {
  for (size_t i = kNonceSize; i-- > 0;)
    if (++nonce_[i] != 0) break;
}

std::vector<uint8_t> Cipher::Seal(std::span<const uint8_t> plain) {
  std::vector<uint8_t> out(plain.size() + kTagSize);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                             nonce_.data(), key_.data());
  advance();
  return out;
}

Result<std::vector<uint8_t>> Cipher::Open(std::span<const uint8_t> sealed) {
  if (sealed.size() < kTagSize) return Fail("cipher: message authentication failed");
  std::vector<uint8_t> out(sealed.size() - kTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                 nonce_.data(), key_.data()) != 0)
    return Fail("cipher: message authentication failed");
  advance();
  return out;
}

std::vector<uint8_t> SealSegment(Cipher& c, Metadata m, std::span<const uint8_t> payload, std::span<const uint8_t> padding) {
  m.payload_len = uint16_t(payload.size());
  m.padding_len = uint8_t(padding.size());
  const auto meta = EncodeMetadata(m);
  std::vector<uint8_t> out = c.Seal(meta);
  if (!payload.empty()) {
    auto p = c.Seal(payload);
    out.insert(out.end(), p.begin(), p.end());
  }
  out.insert(out.end(), padding.begin(), padding.end());
  return out;
}

}  // namespace lunvo::transport::mieru
