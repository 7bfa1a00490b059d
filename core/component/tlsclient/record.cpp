/*
 * Buffers incoming bytes, cuts them into TLS records and opens each one, and in the other
 * direction frames and encrypts outgoing plaintext. Received bytes enter through Append, or
 * through ReadSpace followed by Commit, and Next consumes them from the front of the same buffer.
 * Reading and writing each have their own key state with a sequence counter, and while a direction
 * has none its records are plaintext. Failures found in a record are errors tagged with an alert,
 * which AlertOf recovers later.
 */
#include "component/tlsclient/record.h"

#include <algorithm>
#include <cstring>

namespace lunvo::component::tlsclient {
namespace {

// Only the address matters, the value is never read. The tag is private to this file, so a detail
// found under it was put there by AlertError and AlertOf can cast it to AlertDetail.
int alertTag;  // identity of alert-carrying errors

struct AlertDetail {
  uint8_t alert;
};

// Big-endian, filled from the last byte back: 258 becomes 00 00 00 00 00 00 01 02. out must have
// room for 8 bytes.
void seqBytes(uint64_t seq, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(seq);
    seq >>= 8;
  }
}

const char* alertName(uint8_t a) {
  switch (a) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return nullptr;
  }
}

}  // namespace

// Codes without a name keep their number, so 22 reads "remote error: tls: alert(22)".
std::string RemoteAlertText(uint8_t alert) {
  const char* name = alertName(alert);
  return name ? std::string("remote error: tls: ") + name : "remote error: tls: alert(" + std::to_string(alert) + ")";
}

Error AlertError(uint8_t alert, std::string text) {
  return Error::Tagged(std::move(text), &alertTag, {}, std::make_shared<AlertDetail>(AlertDetail{alert}));
}

// An error made without AlertError still yields an alert, internal error (80), so a caller can
// send the result without checking first.
uint8_t AlertOf(const Error& e) {
  const Error tagged = e.FindTag(&alertTag);
  if (tagged && tagged.Detail()) return static_cast<const AlertDetail*>(tagged.Detail().get())->alert;
  return kAlertInternalError;
}

void RecordLayer::Append(std::span<const uint8_t> in) {
  if (in.empty()) return;
  auto space = ReadSpace(in.size());
  std::memcpy(space.data(), in.data(), in.size());
  Commit(in.size());
}

// The span may be longer than want, and it starts right after the valid bytes. Moving or growing
// in_ invalidates the spans of records handed out earlier.
std::span<uint8_t> RecordLayer::ReadSpace(size_t want) {
  if (start_ == end_) start_ = end_ = 0;
  if (in_.size() - end_ < want) {
    // Reclaim the consumed front before growing. With 100 bytes in in_, start_ 60, end_ 90 and
    // want 30, the 30 unread bytes move to the front, 70 become free and no resize is needed.
    if (start_ > 0) {
      std::memmove(in_.data(), in_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (in_.size() - end_ < want) in_.resize(end_ + want);
  }
  return {in_.data() + end_, in_.size() - end_};
}

// n counts bytes actually written to the span of the last ReadSpace and must not exceed its size.
void RecordLayer::Commit(size_t n) { end_ += n; }

// Hands out raw stream bytes as they arrived, headers included and still encrypted if they were
// sent so.
size_t RecordLayer::TakeBuffered(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), end_ - start_);
  if (n > 0) std::memcpy(out.data(), in_.data() + start_, n);
  start_ += n;
  return n;
}

// With 3 bytes buffered the answer is 2, the rest of the header. With just a header announcing 256
// bytes it is 256, and with a whole record waiting it is 1.
size_t RecordLayer::Want() const {
  const size_t have = end_ - start_;
  if (have < 5) return 5 - have;
  const size_t len = static_cast<size_t>(in_[start_ + 3]) << 8 | in_[start_ + 4];
  return have >= 5 + len ? 1 : 5 + len - have;
}

void RecordLayer::nonce(const Dir& d, std::array<uint8_t, 12>& out, const uint8_t* explicit_part) const {
  const Bytes& iv = d.aead->iv();
  // The 4-byte fixed IV is followed by the 8 bytes carried in the record. In the other case the
  // sequence number is XORed into the last 8 bytes of the 12-byte IV, and explicit_part is not
  // touched.
  if (d.explicit_nonce) {
    std::memcpy(out.data(), iv.data(), 4);
    std::memcpy(out.data() + 4, explicit_part, 8);
    return;
  }
  std::memcpy(out.data(), iv.data(), 12);
  uint8_t s[8];
  seqBytes(d.seq, s);
  for (int i = 0; i < 8; ++i) out[4 + i] ^= s[i];
}

// Header errors are returned before start_ moves, so another call meets the same header again.
// Later errors come after the record has been consumed. The returned data points into in_, where
// decryption happens in place.
Result<std::optional<RecordLayer::Record>> RecordLayer::Next() {
  const size_t have = end_ - start_;
  if (have < 5) return std::nullopt;
  uint8_t* h = in_.data() + start_;
  const uint8_t type = h[0];
  const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
  if (type < kRecordChangeCipherSpec || type > kRecordApplicationData) {
    return Fail(AlertError(kAlertUnexpectedMessage, "tls: received a record of unknown type"));
  }
  // Only the major byte is checked, so 0x0301 and 0x0303 both pass.
  if (h[1] != 0x03) return Fail(AlertError(kAlertProtocolVersion, "tls: received a record with a bad version"));
  // RFC 8446 5.2: at most 2^14 + 256 bytes of protected payload.
  if (len > kMaxPlaintext + 256) return Fail(AlertError(kAlertRecordOverflow, "tls: oversized record received"));
  // The length limit comes before this test, so an oversized record is refused from its header
  // alone instead of being buffered.
  if (have < 5 + len) return std::nullopt;
  start_ += 5 + len;
  std::span<uint8_t> body(h + 5, len);
  // A change_cipher_spec record is never protected (middlebox compatibility in TLS 1.3).
  if (!read_ || type == kRecordChangeCipherSpec) {
    if (len > kMaxPlaintext) return Fail(AlertError(kAlertRecordOverflow, "tls: oversized record received"));
    return Record{type, body};
  }
  Dir& d = *read_;
  std::array<uint8_t, 12> n{};
  if (d.tls13) {
    // Under TLS 1.3 keys the outer type is application data for every protected record; the real
    // type sits inside the ciphertext.
    if (type != kRecordApplicationData) {
      return Fail(AlertError(kAlertUnexpectedMessage, "tls: unprotected record after keys were set"));
    }
    // 16 bytes of tag plus at least the one inner type byte.
    if (len < 17) return Fail(AlertError(kAlertBadRecordMac, "tls: invalid record"));
    nonce(d, n, nullptr);
    const uint8_t aad[5] = {h[0], h[1], h[2], h[3], h[4]};
    std::span<uint8_t> ct = body.first(len - 16);
    if (!d.aead->Open(n, aad, ct, body.data() + len - 16)) {
      return Fail(AlertError(kAlertBadRecordMac, "tls: bad record MAC"));
    }
    // Counted only after a successful Open. Both ends must advance in step, since the number goes
    // into the next nonce.
    ++d.seq;
    // Strip the zero padding, then the real content type.
    size_t i = ct.size();
    while (i > 0 && ct[i - 1] == 0) --i;
    // For an inner plaintext "hi", 23, 0, 0, the loop stops at i = 3, so the type is 23 and the
    // data is the 2 bytes before it.
    if (i == 0) return Fail(AlertError(kAlertUnexpectedMessage, "tls: record without content type"));
    const uint8_t inner = ct[i - 1];
    if (i - 1 > kMaxPlaintext) return Fail(AlertError(kAlertRecordOverflow, "tls: oversized record received"));
    return Record{inner, ct.first(i - 1)};
  }
  const size_t explicit_len = d.explicit_nonce ? 8 : 0;
  if (len < explicit_len + 16) return Fail(AlertError(kAlertBadRecordMac, "tls: invalid record"));
  // An AES-GCM body of 40 bytes holds an 8-byte nonce, 16 bytes of ciphertext and a 16-byte tag.
  const size_t plain_len = len - explicit_len - 16;
  if (plain_len > kMaxPlaintext) return Fail(AlertError(kAlertRecordOverflow, "tls: oversized record received"));
  nonce(d, n, body.data());
  // TLS 1.2 authenticates the sequence number, type, version and plaintext length, not the length
  // from the header.
  uint8_t aad[13];
  seqBytes(d.seq, aad);
  aad[8] = type;
  aad[9] = h[1];
  aad[10] = h[2];
  aad[11] = static_cast<uint8_t>(plain_len >> 8);
  aad[12] = static_cast<uint8_t>(plain_len);
  std::span<uint8_t> ct = body.subspan(explicit_len, plain_len);
  if (!d.aead->Open(n, aad, ct, body.data() + len - 16)) {
    return Fail(AlertError(kAlertBadRecordMac, "tls: bad record MAC"));
  }
  ++d.seq;
  return Record{type, ct};
}

// The loop body runs at least once, so empty plaintext still produces one record. 20000 bytes
// become two, of 16384 and 3616. plain must not point into out, which may reallocate.
void RecordLayer::Seal(uint8_t type, std::span<const uint8_t> plain, Bytes& out) {
  do {
    const size_t n = std::min(plain.size(), kMaxPlaintext);
    const auto chunk = plain.first(n);
    plain = plain.subspan(n);
    const size_t at = out.size();
    if (!write_) {
      out.resize(at + 5 + n);
      uint8_t* h = out.data() + at;
      h[0] = type;
      h[1] = static_cast<uint8_t>(plain_version_ >> 8);
      h[2] = static_cast<uint8_t>(plain_version_);
      h[3] = static_cast<uint8_t>(n >> 8);
      h[4] = static_cast<uint8_t>(n);
      std::memcpy(h + 5, chunk.data(), n);
      // Jumps to the loop condition, so the next chunk follows or the loop ends; no sequence
      // number is used for plaintext.
      continue;
    }
    Dir& d = *write_;
    std::array<uint8_t, 12> nn{};
    if (d.tls13) {
      // Content, one type byte and the tag. The header is filled in before sealing because it is
      // the additional data.
      const size_t len = n + 1 + 16;
      out.resize(at + 5 + len);
      uint8_t* h = out.data() + at;
      h[0] = kRecordApplicationData;
      h[1] = 3;
      h[2] = 3;
      h[3] = static_cast<uint8_t>(len >> 8);
      h[4] = static_cast<uint8_t>(len);
      std::memcpy(h + 5, chunk.data(), n);
      h[5 + n] = type;
      nonce(d, nn, nullptr);
      d.aead->Seal(nn, std::span<const uint8_t>(h, 5), std::span<uint8_t>(h + 5, n + 1), h + 5 + n + 1);
    } else {
      const size_t explicit_len = d.explicit_nonce ? 8 : 0;
      const size_t len = explicit_len + n + 16;
      out.resize(at + 5 + len);
      uint8_t* h = out.data() + at;
      h[0] = type;
      h[1] = 3;
      h[2] = 3;
      h[3] = static_cast<uint8_t>(len >> 8);
      h[4] = static_cast<uint8_t>(len);
      // The sequence number doubles as the explicit nonce, which keeps it unique under one key.
      if (explicit_len) seqBytes(d.seq, h + 5);
      std::memcpy(h + 5 + explicit_len, chunk.data(), n);
      uint8_t aad[13];
      seqBytes(d.seq, aad);
      aad[8] = type;
      aad[9] = 3;
      aad[10] = 3;
      aad[11] = static_cast<uint8_t>(n >> 8);
      aad[12] = static_cast<uint8_t>(n);
      nonce(d, nn, h + 5);
      d.aead->Seal(nn, aad, std::span<uint8_t>(h + 5 + explicit_len, n), h + 5 + explicit_len + n);
    }
    ++d.seq;
  } while (!plain.empty());
}

void RecordLayer::SetReadTLS13(const Suite& s, std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  // A new Dir restarts the sequence at 0. Bytes already buffered but not yet taken by Next are
  // opened with the new key, so the switch must fall exactly between two records.
  read_ = std::make_unique<Dir>(Dir{std::make_unique<Aead>(s.aead, key, iv, false), true, false, 0});
}
void RecordLayer::SetWriteTLS13(const Suite& s, std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  write_ = std::make_unique<Dir>(Dir{std::make_unique<Aead>(s.aead, key, iv, true), true, false, 0});
}
void RecordLayer::SetReadTLS12(const Suite& s, std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  // ChaCha20-Poly1305 carries no nonce in the record and uses the XOR form in TLS 1.2 as well.
  read_ = std::make_unique<Dir>(
      Dir{std::make_unique<Aead>(s.aead, key, iv, false), false, s.aead != AeadKind::CHACHA20POLY1305, 0});
}
void RecordLayer::SetWriteTLS12(const Suite& s, std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  write_ = std::make_unique<Dir>(
      Dir{std::make_unique<Aead>(s.aead, key, iv, true), false, s.aead != AeadKind::CHACHA20POLY1305, 0});
}

}  // namespace lunvo::component::tlsclient
