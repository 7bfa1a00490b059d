/*
 * Builds and reads OpenVPN control packets and protects them with tls-crypt. Outgoing, Encode
 * serialises the body with EncodePlain, puts the opcode and session header in front and passes
 * both to TLSCrypt::Wrap. Incoming, DecodeControlPacket goes the other way: Unwrap checks and
 * decrypts, then the header and DecodeControlPlain fill the packet. TLSCrypt holds nothing but the
 * four keys, so packet ids and times come from the caller and are handed back to it.
 */
#include "transport/openvpn/control.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace lunvo::transport::openvpn {
namespace {

// Most significant byte first, the order GetU32 reads: 0x01020304 is stored as 01 02 03 04.
void PutU32(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t GetU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::array<uint8_t, 32> HMAC256(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  Bytes msg(a.begin(), a.end());
  msg.insert(msg.end(), b.begin(), b.end());
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}

// Serves both directions, since counter mode encrypts and decrypts by the same XOR with the key
// stream. The output is as long as the input, and iv must point to 16 readable bytes.
Result<Bytes> AES256CTR(std::span<const uint8_t> key, const uint8_t* iv, std::span<const uint8_t> data) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(data.size());
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), int(data.size())) != 1)
    return Fail("tls-crypt: aes-256-ctr failed");
  return out;
}

Error NotControl(Opcode op) { return Error::New(fmt::format("opcode {} is not a control opcode", OpcodeName(op))); }

}  // namespace

// The 256-byte key is two halves of 128 bytes, one per direction. The client sends with the second
// half and the server with the first, so what one side encrypts with is what the other decrypts
// with.
Result<TLSCrypt> TLSCrypt::New(std::span<const uint8_t> key, bool client) {
  if (key.size() != kStaticKeySize)
    return Failf("invalid tls-crypt static key length {}, expected {}", key.size(), kStaticKeySize);
  TLSCrypt tc;
  const uint8_t* h0 = key.data();
  const uint8_t* h1 = key.data() + 128;
  const uint8_t* enc = client ? h1 : h0;
  const uint8_t* dec = client ? h0 : h1;
  std::memcpy(tc.encCipher_.data(), enc, 32);
  // In each half the cipher key starts at byte 0 and the HMAC key at byte 64; 32 bytes of each are
  // used.
  std::memcpy(tc.encHMAC_.data(), enc + 64, 32);
  std::memcpy(tc.decCipher_.data(), dec, 32);
  std::memcpy(tc.decHMAC_.data(), dec + 64, 32);
  return tc;
}

Result<Bytes> TLSCrypt::Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                             std::span<const uint8_t> plain) const {
  if (header.size() != kControlHeaderSize)
    return Failf("invalid tls-crypt header length {}, expected {}", header.size(), kControlHeaderSize);
  Bytes out(header.begin(), header.end());
  PutU32(out, packetID);
  PutU32(out, time);
  // Computed while out holds just the header, packet id and time, 9 + 4 + 4 = 17 bytes, and over
  // the plain text, not the cipher text. The first 16 bytes of the tag then serve as the counter
  // mode IV, so the tag has to come before the encryption.
  const auto tag = HMAC256(encHMAC_, out, plain);
  auto cipher = AES256CTR(encCipher_, tag.data(), plain);
  if (!cipher) return Fail(cipher.error());
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), cipher->begin(), cipher->end());
  return out;
}

Result<TLSCrypt::Unwrapped> TLSCrypt::Unwrap(std::span<const uint8_t> packet) const {
  if (packet.size() < kTLSCryptHeaderEnd) return Fail("tls-crypt packet too short");
  // Decryption has to come first because the tag covers the plain text. The tag sits at bytes 17
  // to 48, and its start is the IV.
  auto plain = AES256CTR(decCipher_, packet.data() + 17, packet.subspan(kTLSCryptHeaderEnd));
  if (!plain) return Fail(plain.error());
  const auto tag = HMAC256(decHMAC_, packet.first(17), *plain);
  // CRYPTO_memcmp takes the same time wherever the tags differ. The plain text is dropped on a
  // mismatch and does not reach the caller.
  if (CRYPTO_memcmp(tag.data(), packet.data() + 17, 32) != 0) return Fail("tls-crypt authentication failed");
  Unwrapped u;
  u.header.assign(packet.begin(), packet.begin() + kControlHeaderSize);
  u.packetID = GetU32(packet.data() + 9);
  u.time = GetU32(packet.data() + 13);
  u.plain = std::move(*plain);
  return u;
}

Result<Bytes> ControlPacket::EncodePlain() const {
  if (!IsControl(op)) return Fail(NotControl(op));
  // The count is sent in one byte, so 255 ids are the limit.
  if (ackIDs.size() >= 256) return Failf("too many ack ids: {}", ackIDs.size());
  Bytes b;
  b.push_back(uint8_t(ackIDs.size()));
  for (uint32_t id : ackIDs) PutU32(b, id);
  // The peer's session id is written only along with acknowledgements; the decoder expects it
  // under the same condition.
  if (!ackIDs.empty()) b.insert(b.end(), ackRemoteSession.begin(), ackRemoteSession.end());
  if (HasMessageID(op)) {
    PutU32(b, messageID);
    b.insert(b.end(), payload.begin(), payload.end());
  }
  return b;
}

Result<Bytes> ControlPacket::Encode(const TLSCrypt* tc, uint32_t packetID, uint32_t time) const {
  if (!tc) return Fail("tls-crypt is required");
  auto body = EncodePlain();
  if (!body) return body;
  std::array<uint8_t, kControlHeaderSize> header{};
  header[0] = OpcodeKeyID(op, keyID);
  std::memcpy(header.data() + 1, localSession.data(), 8);
  return tc->Wrap(header, packetID, time, *body);
}

// Reads the layout EncodePlain writes. With two ids they take bytes 1 to 8, the session id bytes 9
// to 16, the message id starts at 17 and the payload at 21. On an error out may already be partly
// filled.
Error DecodeControlPlain(Opcode op, std::span<const uint8_t> body, ControlPacket& out) {
  if (body.empty()) return Error::New("control payload too short");
  const size_t n = body[0];
  // Checked before the loop, as n comes from the packet and the reads below rely on it.
  if (body.size() < 1 + 4 * n) return Error::New("control ack array truncated");
  out.ackIDs.clear();
  for (size_t i = 0; i < n; ++i) out.ackIDs.push_back(GetU32(body.data() + 1 + 4 * i));
  size_t off = 1 + 4 * n;
  out.ackRemoteSession = {};
  if (n > 0) {
    if (body.size() < off + 8) return Error::New("control ack remote session truncated");
    std::memcpy(out.ackRemoteSession.data(), body.data() + off, 8);
    off += 8;
  }
  if (HasMessageID(op)) {
    if (body.size() < off + 4) return Error::New("control message id truncated");
    out.messageID = GetU32(body.data() + off);
    out.payload.assign(body.begin() + off + 4, body.end());
  } else if (body.size() > off) {
    return Error::New("ack packet has trailing payload");
  }
  return {};
}

Result<DecodedControl> DecodeControlPacket(const TLSCrypt* tc, std::span<const uint8_t> packet) {
  if (!tc) return Fail("tls-crypt is required");
  auto u = tc->Unwrap(packet);
  if (!u) return Fail(u.error());
  if (u->header.size() != kControlHeaderSize) return Failf("invalid control header length {}", u->header.size());
  DecodedControl d;
  // Read only after Unwrap has accepted the tag, which covers this header. The opcode decides
  // below whether the body must carry a message id.
  d.packet.op = OpcodeOf(u->header[0]);
  if (!IsControl(d.packet.op)) return Fail(NotControl(d.packet.op));
  d.packet.keyID = KeyIDOf(u->header[0]);
  std::memcpy(d.packet.localSession.data(), u->header.data() + 1, 8);
  if (auto err = DecodeControlPlain(d.packet.op, u->plain, d.packet)) return Fail(err);
  d.packetID = u->packetID;
  d.time = u->time;
  return d;
}

}  // namespace lunvo::transport::openvpn
