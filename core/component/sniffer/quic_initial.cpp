/*
 * Turns one client datagram into bytes of the CRYPTO stream. ReadInitialPacket parses the clear
 * part of the header, derives the keys from the connection id found there, unmasks the first byte
 * and packet number, and opens the payload; readFrames then feeds the CRYPTO frames to the stream.
 * The order is forced, since each step needs the result of the one before, and nothing reaches the
 * stream until the GCM tag has been verified. Only the CryptoStream carries data from one datagram
 * to the next: the caller adds packets, asks Complete, and ends with Release.
 */
#include "component/sniffer/quic_initial.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace lunvo::component::sniffer::quic {

namespace {

// The salt depends on the version. Keys derived with the wrong one fail the tag check in
// AesGcmOpen, so an error here shows up as an authentication failure.
constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                            0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                            0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                                 0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                                 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

// For malformed input and unsupported versions. The object is created on first use and never
// deleted, so the reference stays valid even during static destruction.
const Error& errNotQuic() {
  static const Error& e = *new Error(Error::New("not QUIC"));
  return e;
}
// For bytes that parse but do not belong here: a short header, or a frame type that readFrames
// does not handle.
const Error& errNotInitial() {
  static const Error& e = *new Error(Error::New("not QUIC initial packet"));
  return e;
}

struct KdfDeleter {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// HKDF in one mode: extract (salt, ikm) or expand (prk, info).
Result<void> hkdf(int mode, std::span<const uint8_t> key, std::span<const uint8_t> saltOrInfo,
                  std::span<uint8_t> out) {
  // Fetched once, on the first call, and kept for the life of the process; each call still gets a
  // context of its own.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Fail("hkdf unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return Fail("hkdf unavailable");
  // A writable array, because the parameter constructor takes a non-const char pointer. The
  // parameters hold only pointers, so digest, mode and the spans must stay alive until the derive
  // call returns.
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(key.data()), key.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
      const_cast<uint8_t*>(saltOrInfo.data()), saltOrInfo.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Fail("hkdf failed");
  return {};
}

// TLS 1.3 HKDF-Expand-Label with an empty context.
Result<void> expandLabel(std::span<const uint8_t> secret, std::string_view label,
                         std::span<uint8_t> out) {
  // The info block is output length (2 bytes), label length, label, context length. For "quic key"
  // with a 16-byte output it is 00 10, 0e (6 + 8 characters), "tls13 quic key", 00: 18 bytes in
  // all.
  std::vector<uint8_t> info;
  info.push_back(static_cast<uint8_t>(out.size() >> 8));
  info.push_back(static_cast<uint8_t>(out.size()));
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, info, out);
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// A reader over the datagram: every read checks what is left.
class Reader {
public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t Pos() const { return pos_; }
  // Cannot wrap: pos_ moves only after a check against this value, so it never passes the end.
  size_t Left() const { return b_.size() - pos_; }
  bool Byte(uint8_t& v) {
    if (Left() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  // The result is a view into the datagram, not a copy, and is valid only as long as those bytes
  // are.
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (Left() < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Takes 64 bits so that a length read from the wire is compared in full before it is narrowed.
  bool Skip(uint64_t n) {
    if (Left() < n) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // A QUIC variable-length integer.
  bool VarInt(uint64_t& v) {
    uint8_t first;
    if (!Byte(first)) return false;
    // The top two bits give the total length: 1, 2, 4 or 8 bytes. For 40 f1 the first byte gives
    // length 2 and value 0, and the second makes it 241.
    const size_t len = size_t{1} << (first >> 6);
    v = first & 0x3f;
    // A failure here leaves the first byte consumed and v partly filled, so callers must give up
    // rather than try another read.
    if (Left() < len - 1) return false;
    for (size_t i = 1; i < len; ++i) v = (v << 8) | b_[pos_++];
    return true;
  }

private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Walks the decrypted frames, adding CRYPTO data to the stream.
Result<void> readFrames(std::span<const uint8_t> plain, CryptoStream& stream) {
  Reader r(plain);
  // The loop condition guarantees the type byte, which is why the result of that read is
  // discarded. Frames before a bad one have already been added to the stream when the error is
  // returned.
  while (r.Left() > 0) {
    uint8_t type;
    (void)r.Byte(type);
    uint64_t a, b, c, count;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        // Each padding byte counts as a frame of its own, so a run of zeros is consumed one byte
        // per pass.
        break;
      case 0x02:
      case 0x03: {  // ACK, ACK with ECN counts
        if (!r.VarInt(a) || !r.VarInt(b) || !r.VarInt(count) || !r.VarInt(c)) return Fail(errNotQuic());
        // The count comes from the packet and has no limit of its own, but each pass consumes at
        // least two bytes, so the loop ends no later than the data.
        for (uint64_t i = 0; i < count; ++i) {
          if (!r.VarInt(a) || !r.VarInt(b)) return Fail(errNotQuic());
        }
        if (type == 0x03 && (!r.VarInt(a) || !r.VarInt(b) || !r.VarInt(c))) return Fail(errNotQuic());
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t offset, length;
        if (!r.VarInt(offset) || !r.VarInt(length)) return Fail(errNotQuic());
        std::span<const uint8_t> data;
        // The length is compared as 64 bits before the cast, so a huge value cannot shrink into a
        // valid one.
        if (length > r.Left() || !r.Bytes(static_cast<size_t>(length), data)) return Fail(errNotQuic());
        if (auto ok = stream.Add(offset, data); !ok) return ok;
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        // Error code, frame type, then reason length and reason. The left-to-right evaluation
        // matters: c must be read before it is skipped.
        if (!r.VarInt(a) || !r.VarInt(b) || !r.VarInt(c) || !r.Skip(c)) return Fail(errNotQuic());
        break;
      }
      default:
        // The length of an unknown frame cannot be told, so there is no way to step over it to the
        // next one.
        return Fail(errNotInitial());
    }
  }
  return {};
}

}  // namespace

// Two levels of derivation: salt and connection id give a common secret, "client in" turns it into
// the client's secret, and key, iv and hp are each expanded from that one. The size of each output
// array is part of its label, so changing a size changes the bytes as well.
Result<InitialKeys> DeriveClientKeys(uint32_t version, std::span<const uint8_t> dcid) {
  std::span<const uint8_t> salt;
  if (version == kVersion1) {
    salt = kSaltV1;
  } else if (version == kVersionDraft29) {
    salt = kSaltDraft29;
  } else {
    return Fail(errNotQuic());
  }
  std::array<uint8_t, 32> initial{};
  if (auto ok = hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, dcid, salt, initial); !ok) return Fail(ok.error());
  InitialKeys k;
  if (auto ok = expandLabel(initial, "client in", k.secret); !ok) return Fail(ok.error());
  if (auto ok = expandLabel(k.secret, "quic key", k.key); !ok) return Fail(ok.error());
  if (auto ok = expandLabel(k.secret, "quic iv", k.iv); !ok) return Fail(ok.error());
  if (auto ok = expandLabel(k.secret, "quic hp", k.hp); !ok) return Fail(ok.error());
  return k;
}

Result<std::array<uint8_t, 16>> AesEcbBlock(std::span<const uint8_t, 16> key,
                                            std::span<const uint8_t, 16> block) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::array<uint8_t, 16> out{};
  int n = 0;
  // A single full block comes out of the update itself, so no final call is made; n confirms that
  // all 16 bytes were written.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, block.data(), 16) != 1 || n != 16) {
    return Fail("aes failed");
  }
  return out;
}

Result<std::vector<uint8_t>> AesGcmOpen(std::span<const uint8_t, 16> key,
                                        std::span<const uint8_t, 12> nonce,
                                        std::span<const uint8_t> aad,
                                        std::span<const uint8_t> ciphertext) {
  // Anything shorter than the tag cannot be authentic, and the subtraction below would wrap.
  if (ciphertext.size() < 16) return Fail("cipher: message authentication failed");
  const size_t n = ciphertext.size() - 16;
  std::vector<uint8_t> out(n);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::array<uint8_t, 16> tag;
  std::memcpy(tag.data(), ciphertext.data() + n, 16);
  // The order is fixed: cipher, nonce length, key and nonce, associated data (null output),
  // ciphertext, tag, final. The plaintext is already in out before the final call checks the tag,
  // so out is returned only when that call succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return Fail("cipher: message authentication failed");
  }
  return out;
}

Result<std::vector<uint8_t>> AesGcmSeal(std::span<const uint8_t, 16> key,
                                        std::span<const uint8_t, 12> nonce,
                                        std::span<const uint8_t> aad,
                                        std::span<const uint8_t> plaintext) {
  // The tag goes directly after the ciphertext, which has the plaintext's length; this is the
  // layout AesGcmOpen expects.
  std::vector<uint8_t> out(plaintext.size() + 16);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1) {
    return Fail("aes-gcm seal failed");
  }
  return out;
}

Result<void> CryptoStream::Add(uint64_t offset, std::span<const uint8_t> data) {
  // The offset is tested first so that the subtraction cannot wrap. Offset 16000 with 500 bytes is
  // refused, because only 384 remain.
  if (offset > kCryptoLimit || data.size() > kCryptoLimit - offset) {
    return Fail("CRYPTO data beyond the limit");
  }
  const size_t end = static_cast<size_t>(offset) + data.size();
  // Taken at full size on the first accepted frame, so the buffer never has to grow and flows
  // without CRYPTO data take none.
  if (!buffer_.data()) buffer_ = pool::Get(kCryptoLimit);
  if (end > len_) {
    // Bytes between the old end and offset were never received: zero them, though no complete
    // stream can ever contain them.
    std::memset(buffer_.data() + len_, 0, end - len_);
    len_ = end;
  }
  if (!data.empty()) std::memcpy(buffer_.data() + offset, data.data(), data.size());
  spans_.emplace_back(offset, end);
  // Sorting by start lets one pass merge everything. [0,1100) and [1101,1500) stay two spans;
  // adding [1100,1101) touches both and leaves [0,1500).
  std::sort(spans_.begin(), spans_.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& s : spans_) {
    if (!merged.empty() && s.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  spans_ = std::move(merged);
  return {};
}

std::optional<std::span<const uint8_t>> CryptoStream::Complete() const {
  // The length test also protects the reads of bytes 2 and 3, and rejects a stream whose buffer
  // was never taken.
  if (spans_.size() != 1 || spans_[0].first != 0 || spans_[0].second != len_ || len_ <= 4) {
    return std::nullopt;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(buffer_.data());
  // With header 01 00 00 ed the declared size is 237 + 4 = 241. The returned span points into
  // buffer_, so it must not be used after Release.
  const auto declared = static_cast<uint16_t>(((b[2] << 8) | b[3]) + 4);
  if (declared != len_) return std::nullopt;
  return std::span<const uint8_t>(b, len_);
}

void CryptoStream::Release() {
  if (buffer_.data()) pool::Put(std::move(buffer_));
  // Leaves an empty region behind, so a later Add takes a new buffer and the stream can be used
  // again.
  buffer_ = pool::Region();
  len_ = 0;
  spans_.clear();
}

Result<PacketVerdict> ReadInitialPacket(std::span<const uint8_t> datagram, CryptoStream& stream) {
  Reader r(datagram);
  uint8_t first;
  if (!r.Byte(first)) return Fail(errNotQuic());
  if ((first & 0xc0) != 0xc0) return Fail(errNotInitial());  // long header with the fixed bit
  std::span<const uint8_t> v;
  if (!r.Bytes(4, v)) return Fail(errNotQuic());
  const uint32_t version = uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3];
  if (version != kVersion1 && version != kVersionDraft29) return Fail(errNotQuic());
  uint8_t dcidLen;
  std::span<const uint8_t> dcid;
  if (!r.Byte(dcidLen) || dcidLen == 0 || !r.Bytes(dcidLen, dcid)) return Fail(errNotQuic());
  // The type bits are not covered by header protection, so they can be read before any key exists.
  // This comes after the connection id check, so an empty id is an error for the other types too.
  if ((first & 0x30) != 0) return PacketVerdict::Ignored;  // Handshake, 0-RTT or Retry
  uint8_t scidLen;
  std::span<const uint8_t> scid;
  if (!r.Byte(scidLen) || !r.Bytes(scidLen, scid)) return Fail(errNotQuic());
  uint64_t tokenLen, length;
  if (!r.VarInt(tokenLen) || tokenLen > datagram.size() || !r.Skip(tokenLen) || !r.VarInt(length)) {
    return Fail(errNotQuic());
  }
  const size_t pnOffset = r.Pos();

  auto keys = DeriveClientKeys(version, dcid);
  if (!keys) return Fail(keys.error());
  // The sample starts 4 bytes after the packet number begins, whatever its real length, since that
  // length is still masked. The 16 bytes after that point must exist before first<16>() is called.
  if (datagram.size() < pnOffset + 4 + 16) return Fail(errNotQuic());
  auto mask = AesEcbBlock(keys->hp, datagram.subspan(pnOffset + 4).first<16>());
  if (!mask) return Fail(mask.error());
  // Only the low four bits are masked in a long header. A first byte of c0 with mask byte 43
  // becomes c3, whose low two bits give a packet number of 4 bytes.
  const uint8_t unmasked = first ^ ((*mask)[0] & 0x0f);
  const size_t pnLen = (unmasked & 3) + 1;
  // The length field counts packet number, ciphertext and tag. Both tests are needed: one keeps
  // the payload inside the datagram, the other keeps length - pnLen from wrapping.
  if (length > datagram.size() - pnOffset || pnLen > length) return Fail(errNotQuic());

  // The header with the unmasked first byte and packet number is the associated data.
  std::vector<uint8_t> header(datagram.begin(), datagram.begin() + static_cast<ptrdiff_t>(pnOffset + pnLen));
  header[0] = unmasked;
  // A copy of the iv, into whose last bytes the packet number is XORed. The header byte must be
  // unmasked first: 34 with mask 36 gives packet number byte 02, and that is what goes into the
  // nonce.
  std::array<uint8_t, 12> nonce = keys->iv;
  for (size_t i = 0; i < pnLen; ++i) {
    header[pnOffset + i] ^= (*mask)[1 + i];
    nonce[12 - pnLen + i] ^= header[pnOffset + i];
  }
  auto plain = AesGcmOpen(keys->key, nonce, header,
                          datagram.subspan(pnOffset + pnLen, static_cast<size_t>(length) - pnLen));
  if (!plain) return Fail(plain.error());
  if (auto ok = readFrames(*plain, stream); !ok) return Fail(ok.error());
  return PacketVerdict::Inspected;
}

}  // namespace lunvo::component::sniffer::quic
