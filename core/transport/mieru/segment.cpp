/*
 * Builds and opens the sealed segments of a stream, and derives the keys and nonces they use. A
 * password hash and a time slot give a key; that key and a nonce start a Cipher, which carries the
 * nonce from one operation to the next. Sealing fixes the lengths in the metadata, seals that
 * block, then the payload. A reader opens the metadata block with Cipher::Open, decodes it, asks
 * SegmentRest how many bytes follow and passes them to OpenSegmentRest. Each side must therefore
 * run its cipher operations in wire order, or the nonces part and authentication fails.
 */
#include "transport/mieru/segment.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <bit>
#include <cstring>

namespace lunvo::transport::mieru {

namespace {

// Written byte by byte because the metadata fields sit at unaligned offsets and must not depend on
// the host's byte order.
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

// prefix must point to at least kHintedNonceBytes readable bytes; the callers pass the start of a
// nonce and use only the first four bytes of the digest.
std::array<uint8_t, 32> hintOf(std::string_view user, const uint8_t* prefix) {
  std::vector<uint8_t> in(user.begin(), user.end());
  in.insert(in.end(), prefix, prefix + kHintedNonceBytes);
  std::array<uint8_t, 32> d{};
  SHA256(in.data(), in.size(), d.data());
  return d;
}

// Source bytes per 8-byte chunk of a low-entropy mode (1 to 4), and the 1-bits of its half mask.
size_t leChunkBytes(uint8_t mode) { return size_t(mode) + 3; }
// The full mask needs one bit per data bit, half of them in each half mask: mode 1 carries 4
// bytes, so 32 bits and 16 per half; mode 4 carries 7 bytes, so 28 per half.
int leHalfMaskBits(uint8_t mode) { return 4 * (int(mode) + 3); }

uint64_t rotl64(uint64_t v, unsigned n) {
  // A count of 64 becomes 0 and is answered apart, since shifting a 64-bit value by 64 is
  // undefined. leMask passes 64 for chunk 0.
  n &= 63;
  return n ? (v << n) | (v >> (64 - n)) : v;
}

// The mask of chunk i: the initial one (the half mask twice) rotated by i times the rotation
// (1 to 15: right by that many bits; 16 k: left by k bits).
uint64_t leMask(const Metadata& m, size_t i) {
  const uint64_t initial = uint64_t(m.le_half_mask) << 32 | m.le_half_mask;
  const uint8_t r = m.le_rotation;
  if (r == 0) return initial;
  // A right rotation written as a left one: rotation 3 at chunk 2 gives 64 - 6 = 58 to the left,
  // which is 6 to the right.
  if (r < 16) return rotl64(initial, unsigned(64 - (i * r) % 64));
  return rotl64(initial, unsigned((i * (r / 16)) % 64));
}

// A short last chunk still takes 8 bytes: in mode 1, 5 body bytes make 2 chunks and 16 encoded
// bytes. Only the mode is read from m, so it can be called before the lengths are set.
size_t leEncodedLen(const Metadata& m, size_t body) {
  const size_t c = leChunkBytes(m.le_mode);
  return (body + c - 1) / c * 8;
}

// An empty payload has no tag either, because the sealing functions skip the cipher operation for
// it.
size_t sealedLen(size_t payload) { return payload ? payload + kTagSize : 0; }

}  // namespace

// Relies on the enumerator values: the session types are 0 to 5, so a new type must keep the
// ranges here and in IsDataOrAckType intact.
bool IsSessionType(SegmentType t) { return uint8_t(t) <= uint8_t(SegmentType::CloseSessionResponse); }
bool IsDataOrAckType(SegmentType t) {
  return uint8_t(t) >= uint8_t(SegmentType::DataClientToServer) &&
         uint8_t(t) <= uint8_t(SegmentType::DataServerToClientLowEntropy);
}
bool IsLowEntropyType(SegmentType t) {
  return t == SegmentType::DataClientToServerLowEntropy || t == SegmentType::DataServerToClientLowEntropy;
}

// Starts from zeros, so bytes that a layout leaves unused go out as 0. The offsets must stay the
// same as in DecodeMetadata.
std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m) {
  std::array<uint8_t, kMetadataSize> b{};
  b[0] = uint8_t(m.type);
  put32(&b[2], m.timestamp);
  put32(&b[6], m.session_id);
  put32(&b[10], m.seq);
  if (IsSessionType(m.type)) {
    b[14] = m.status;
    put16(&b[15], m.payload_len);
    b[17] = m.suffix_len;
  } else {
    put32(&b[14], m.unack_seq);
    put16(&b[18], m.window);
    b[20] = m.fragment;
    b[21] = m.prefix_len;
    put16(&b[22], m.payload_len);
    b[24] = m.suffix_len;
    if (IsLowEntropyType(m.type)) {
      b[1] = m.le_mode;
      put32(&b[25], m.le_half_mask);
      put16(&b[29], m.le_extracted_len);
      b[31] = m.le_rotation;
    }
  }
  return b;
}

Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> b, uint32_t nowMinutes) {
  // Must come before the cast, so that the layout choice below sees only declared types.
  if (b[0] > uint8_t(SegmentType::DataServerToClientLowEntropy)) return Failf("invalid segment type: {}", b[0]);
  Metadata m;
  m.type = SegmentType(b[0]);
  m.timestamp = get32(&b[2]);
  m.session_id = get32(&b[6]);
  m.seq = get32(&b[10]);
  // Bytes a kind leaves unused are ignored: a peer may fill them.
  if (IsSessionType(m.type)) {
    m.status = b[14];
    m.payload_len = get16(&b[15]);
    m.suffix_len = b[17];
    if (m.payload_len > kMaxSessionPayload) return Failf("payload too large: {}", m.payload_len);
  } else {
    m.unack_seq = get32(&b[14]);
    m.window = get16(&b[18]);
    m.fragment = b[20];
    m.prefix_len = b[21];
    m.payload_len = get16(&b[22]);
    m.suffix_len = b[24];
    if (IsLowEntropyType(m.type)) {
      m.le_mode = b[1];
      m.le_half_mask = get32(&b[25]);
      m.le_extracted_len = get16(&b[29]);
      m.le_rotation = b[31];
      if (m.le_mode < 1 || m.le_mode > 4) return Failf("invalid low-entropy mode: {}", m.le_mode);
      // Needs a valid mode first. The bit count makes each rotated mask hold exactly the chunk's
      // data bits, and leaves at least 8 positions for padding.
      if (std::popcount(m.le_half_mask) != leHalfMaskBits(m.le_mode)) return Fail("invalid low-entropy mask");
      if (m.le_rotation > 15 && m.le_rotation % 16 != 0) return Failf("invalid low-entropy rotation: {}", m.le_rotation);
      if (m.le_extracted_len > kMaxPayload) return Failf("payload too large: {}", m.le_extracted_len);
      // Compared at full width, so a length whose expansion exceeds 16 bits is refused: in mode 1,
      // 32765 bytes would need 65536.
      if (leEncodedLen(m, m.le_extracted_len) != m.payload_len) return Fail("invalid low-entropy length");
    } else if (m.payload_len > kMaxPayload) {
      return Failf("payload too large: {}", m.payload_len);
    }
  }
  // Signed 64-bit arithmetic keeps a timestamp behind the clock from wrapping: 100 against 105
  // gives -5, still accepted, while 99 gives -6 and is refused.
  const int64_t skew = int64_t(m.timestamp) - int64_t(nowMinutes);
  if (skew > kMaxClockSkewMinutes || skew < -kMaxClockSkewMinutes) return Fail("segment timestamp out of range");
  return m;
}

Result<std::vector<uint8_t>> LowEntropyDecode(const Metadata& m, std::span<const uint8_t> encoded) {
  // Repeated here because m need not come from DecodeMetadata; without a clear bit in the mask,
  // the padding lookup below would shift by 64.
  if (m.le_mode < 1 || m.le_mode > 4 || std::popcount(m.le_half_mask) != leHalfMaskBits(m.le_mode))
    return Fail("invalid low-entropy mask");
  const size_t c = leChunkBytes(m.le_mode);
  const size_t n = m.le_extracted_len;
  // This equality also guarantees that each chunk in the loop has at least one byte left to
  // produce.
  if (encoded.size() != leEncodedLen(m, n) || encoded.size() % 8 != 0) return Fail("invalid low-entropy length");
  std::vector<uint8_t> out;
  out.reserve(n);
  // -1 means not known yet; the first chunk sets it and later chunks must agree.
  int pad = -1;
  for (size_t i = 0; i * 8 < encoded.size(); ++i) {
    uint64_t w = 0;
    for (size_t j = 0; j < 8; ++j) w = w << 8 | encoded[i * 8 + j];
    const uint64_t mask = leMask(m, i);
    // The padding bit is the first chunk's: every position that carries no data holds it.
    if (pad < 0) pad = int((w >> std::countr_zero(~mask)) & 1);
    const uint64_t padding = pad ? ~uint64_t(0) : 0;
    if ((w & ~mask) != (padding & ~mask)) return Fail("invalid low-entropy padding");
    // Full chunks yield c bytes and the last one what remains: in mode 1 with 5 bytes, chunk 0
    // gives 4 and chunk 1 gives 1.
    const size_t k = std::min(c, n - out.size());
    uint64_t v = 0;
    size_t bit = 0;
    // Visits the mask's set bits from lowest to highest, as rest &= rest - 1 clears the lowest
    // one. The n-th set position holds bit n of the value; in a short chunk the positions past 8 *
    // k must hold the padding bit.
    for (uint64_t rest = mask; rest; rest &= rest - 1, ++bit) {
      const uint64_t b = (w >> std::countr_zero(rest)) & 1;
      if (bit < 8 * k) {
        v |= b << bit;
      } else if (int(b) != pad) {
        return Fail("invalid low-entropy padding");
      }
    }
    // The value was gathered as one big-endian number, so its highest byte is the first of the
    // output.
    for (size_t j = k; j-- > 0;) out.push_back(uint8_t(v >> (8 * j)));
  }
  return out;
}

std::vector<uint8_t> LowEntropyEncode(const Metadata& m, std::span<const uint8_t> body, bool paddingBit) {
  const size_t c = leChunkBytes(m.le_mode);
  std::vector<uint8_t> out;
  out.reserve(leEncodedLen(m, body.size()));
  for (size_t i = 0, at = 0; at < body.size(); ++i, at += c) {
    const size_t k = std::min(c, body.size() - at);
    uint64_t v = 0;
    for (size_t j = 0; j < k; ++j) v = v << 8 | body[at + j];
    const uint64_t mask = leMask(m, i);
    // Sets the positions outside the mask at once; the loop below then fills only those inside it,
    // in the order LowEntropyDecode reads them.
    uint64_t w = paddingBit ? ~mask : 0;
    size_t bit = 0;
    for (uint64_t rest = mask; rest; rest &= rest - 1, ++bit) {
      const uint64_t b = bit < 8 * k ? (v >> bit) & 1 : uint64_t(paddingBit);
      w |= b << std::countr_zero(rest);
    }
    for (int j = 7; j >= 0; --j) out.push_back(uint8_t(w >> (8 * j)));
  }
  return out;
}

std::array<uint8_t, 32> HashPassword(std::string_view user, std::string_view password) {
  std::vector<uint8_t> in(password.begin(), password.end());
  // The zero byte marks where the password ends, so that "ab" with user "c" does not hash like "a"
  // with user "bc".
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

// Every time within one slot gives the same key, so two peers agree without exchanging the time,
// as long as their clocks round alike.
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
  // Moving the time by exactly one slot length moves the rounded slot by exactly one, so the three
  // keys belong to adjacent slots.
  return {DeriveKey(hashed, unixSeconds), DeriveKey(hashed, unixSeconds - kKeySlotSeconds),
          DeriveKey(hashed, unixSeconds + kKeySlotSeconds)};
}

Nonce NewNonce(std::string_view user) {
  Nonce n{};
  // The random bytes must be in place before the hint is computed, since the hint covers the first
  // 16 of them.
  RAND_bytes(n.data(), int(kHintAt));
  const auto h = hintOf(user, n.data());
  std::memcpy(n.data() + kHintAt, h.data(), 4);
  return n;
}

// The hint is only four bytes, so another user's can match by chance; it narrows down the user,
// while the proof is a successful Cipher::Open.
bool HintMatches(const Nonce& n, std::string_view user) {
  const auto h = hintOf(user, n.data());
  return std::memcmp(n.data() + kHintAt, h.data(), 4) == 0;
}

void Cipher::advance() {
  // Adds one from the last byte and stops at the first that does not wrap: an ending of 00 ff
  // becomes 01 00.
  for (size_t i = kNonceSize; i-- > 0;)
    if (++nonce_[i] != 0) break;
}

// Returns the ciphertext followed by the tag. Each call uses up one nonce, so results must be sent
// in the order they were sealed.
std::vector<uint8_t> Cipher::Seal(std::span<const uint8_t> plain) {
  std::vector<uint8_t> out(plain.size() + kTagSize);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                             nonce_.data(), key_.data());
  advance();
  return out;
}

Result<std::vector<uint8_t>> Cipher::Open(std::span<const uint8_t> sealed) {
  // Also keeps the subtraction below from wrapping; an input of exactly the tag's size is a valid
  // empty message.
  if (sealed.size() < kTagSize) return Fail("cipher: message authentication failed");
  std::vector<uint8_t> out(sealed.size() - kTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                 nonce_.data(), key_.data()) != 0)
    return Fail("cipher: message authentication failed");
  advance();
  return out;
}

std::vector<uint8_t> SealSegment(Cipher& c, Metadata m, std::span<const uint8_t> payload, std::span<const uint8_t> suffix,
                                 std::span<const uint8_t> prefix) {
  if (IsSessionType(m.type)) prefix = {};  // session metadata has no prefix length
  // These casts keep only the low bits, so the caller must hold the payload to 65535 bytes and
  // each padding to 255. The lengths have to be final before the metadata is sealed, as the
  // receiver finds the pieces by them.
  m.payload_len = uint16_t(payload.size());
  m.prefix_len = uint8_t(prefix.size());
  m.suffix_len = uint8_t(suffix.size());
  const auto meta = EncodeMetadata(m);
  std::vector<uint8_t> out = c.Seal(meta);
  out.insert(out.end(), prefix.begin(), prefix.end());
  if (!payload.empty()) {
    auto p = c.Seal(payload);
    out.insert(out.end(), p.begin(), p.end());
  }
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

std::vector<uint8_t> SealLowEntropySegment(Cipher& c, Metadata m, std::span<const uint8_t> payload, bool paddingBit,
                                           std::span<const uint8_t> suffix, std::span<const uint8_t> prefix) {
  // The real size goes into its own field because payload_len carries the expanded one: 5 bytes in
  // mode 1 give 5 here and 16 there. Both must fit 16 bits.
  m.le_extracted_len = uint16_t(payload.size());
  m.payload_len = uint16_t(leEncodedLen(m, payload.size()));
  m.prefix_len = uint8_t(prefix.size());
  m.suffix_len = uint8_t(suffix.size());
  const auto meta = EncodeMetadata(m);
  std::vector<uint8_t> out = c.Seal(meta);
  out.insert(out.end(), prefix.begin(), prefix.end());
  if (!payload.empty()) {
    const auto sealed = c.Seal(payload);
    // Encryption comes first and the expansion works on the ciphertext without its tag, so the
    // receiver must undo the expansion before it can authenticate.
    const auto body = std::span(sealed).first(payload.size());
    const auto enc = LowEntropyEncode(m, body, paddingBit);
    out.insert(out.end(), enc.begin(), enc.end());
    out.insert(out.end(), sealed.end() - kTagSize, sealed.end());
  }
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

// With 10 bytes of prefix, a payload of 100 and 5 of suffix this is 10 + 116 + 5 = 131; without a
// payload it is 15.
size_t SegmentRest(const Metadata& m) { return size_t(m.prefix_len) + sealedLen(m.payload_len) + m.suffix_len; }

Result<std::vector<uint8_t>> OpenSegmentRest(Cipher& c, const Metadata& m, std::span<const uint8_t> rest) {
  if (rest.size() != SegmentRest(m)) return Fail("mieru: short segment");
  // No cipher operation here, just as the sender made none, so both nonces stay level.
  if (m.payload_len == 0) return std::vector<uint8_t>{};
  const auto body = rest.subspan(m.prefix_len, sealedLen(m.payload_len));
  if (!IsLowEntropyType(m.type)) return c.Open(body);
  auto ct = LowEntropyDecode(m, body.first(m.payload_len));
  if (!ct) return Fail(ct.error());
  // Puts the tag back behind the compact ciphertext, the form Open expects. A failure in the
  // decoding above returns before the cipher is used, so its nonce has not moved.
  ct->insert(ct->end(), body.end() - kTagSize, body.end());
  return c.Open(*ct);
}

}  // namespace lunvo::transport::mieru
