/*
 * Seals and opens data packets laid out as header, 4-byte packet id, 16-byte tag and ciphertext.
 * New checks the cipher name and key lengths once and copies the keys, which the later calls only
 * read. Encrypt draws a fresh id from the send counter, and Decrypt passes the received id through
 * ReplayWindow before and after the cipher work. The mutex guards just the counter and the window,
 * so the cipher runs outside the lock with a context of its own per call.
 */
#include "transport/openvpn/data.h"

#include <cstring>

#include <openssl/evp.h>

namespace lunvo::transport::openvpn {
namespace {

constexpr size_t kTagSize = 16;

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Returns null for an unknown name or a key of the wrong length. New refuses both, so Encrypt and
// Decrypt can look the cipher up again without testing for null.
const EVP_CIPHER* CipherOf(std::string_view name, size_t keyLen) {
  if (name == kCipherChaCha20Poly1305) return keyLen == 32 ? EVP_chacha20_poly1305() : nullptr;
  if (name == kCipherAES256GCM) return keyLen == 32 ? EVP_aes_256_gcm() : nullptr;
  if (name == kCipherAES128GCM) return keyLen == 16 ? EVP_aes_128_gcm() : nullptr;
  return nullptr;
}

// Overwrites the first 4 bytes, which New leaves zero, with the big-endian packet id; bytes 4 to
// 11 keep the implicit IV. Nonces under one key differ exactly as the ids do.
std::array<uint8_t, 12> Nonce(const std::array<uint8_t, 12>& iv, uint32_t packetID) {
  auto n = iv;
  PutU32(n.data(), packetID);
  return n;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

bool ReplayWindow::Check(uint32_t id) const {
  if (!seen_ || id > highest_) return true;
  // No underflow, as id is at most highest_ here. The size test must come before the shift, since
  // shifting a 64-bit value by 64 or more is undefined. With highest_ 100, id 37 is 63 behind and
  // can pass, while 36 is 64 behind and is refused.
  const uint32_t behind = highest_ - id;
  return behind < kReplayWindowSize && !(bits_ >> behind & 1);
}

bool ReplayWindow::Accept(uint32_t id) {
  if (!Check(id)) return false;
  if (!seen_) {
    seen_ = true;
    highest_ = id;
    bits_ = 1;
  } else if (id > highest_) {
    const uint32_t shift = id - highest_;
    // Moves the history up so that bit 0 stands for the new highest id. Going from 7 to 10 shifts
    // by 3, and 7 becomes bit 3. A jump of 64 or more leaves no old id inside the window.
    bits_ = shift >= 64 ? 1 : (bits_ << shift) | 1;
    highest_ = id;
  } else {
    bits_ |= uint64_t(1) << (highest_ - id);
  }
  return true;
}

Result<std::unique_ptr<DataChannel>> DataChannel::New(const KeyMaterial* keys, std::string_view cipher,
                                                      uint32_t peerID) {
  if (!keys) return Fail("nil openvpn key material");
  if (!CipherOf(cipher, keys->sendCipherKey.size()) || !CipherOf(cipher, keys->recvCipherKey.size()))
    return Failf("unsupported openvpn data cipher {} with key length {}", QuoteText(cipher), keys->sendCipherKey.size());
  if (keys->sendHMACKey.size() < 8 || keys->recvHMACKey.size() < 8) return Fail("openvpn implicit IV keys are too short");
  std::unique_ptr<DataChannel> d(new DataChannel());
  d->cipher_ = std::string(cipher);
  d->sendKey_ = keys->sendCipherKey;
  d->recvKey_ = keys->recvCipherKey;
  // The 8 bytes go behind the 4 that Nonce fills with the packet id; the length check above keeps
  // these copies inside the HMAC keys.
  std::memcpy(d->sendIV_.data() + 4, keys->sendHMACKey.data(), 8);
  std::memcpy(d->recvIV_.data() + 4, keys->recvHMACKey.data(), 8);
  d->peerID_ = peerID;
  return d;
}

void DataChannel::SetLastSentPacketIDForTesting(uint32_t id) {
  std::lock_guard lock(mu_);
  sendPacketID_ = id;
}

// Without a peer id the header is the opcode byte alone; otherwise the low 24 bits of the id
// follow it, so 0x123456 becomes 12 34 56.
Bytes DataChannel::Header() const {
  if (peerID_ == kNoPeerID) return {OpcodeKeyID(Opcode::DataV1, keyID_)};
  return {OpcodeKeyID(Opcode::DataV2, keyID_), uint8_t(peerID_ >> 16), uint8_t(peerID_ >> 8), uint8_t(peerID_)};
}

Result<Bytes> DataChannel::Encrypt(std::span<const uint8_t> ip) {
  uint32_t id;
  {
    std::lock_guard lock(mu_);
    // Id 0 is never sent and a reused nonce would give the keys away: stop at the end.
    if (sendPacketID_ == UINT32_MAX) return Fail("openvpn data packet id space exhausted");
    // Taken under the lock, so parallel calls get different ids. A failure further down does not
    // give the id back, which leaves a gap but never a reused nonce.
    id = ++sendPacketID_;
  }
  Bytes out = Header();
  const size_t hl = out.size();
  out.resize(hl + 4 + kTagSize + ip.size());
  PutU32(out.data() + hl, id);
  const auto nonce = Nonce(sendIV_, id);
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  // The order matters: cipher, IV length, then key and nonce. The update with a null output feeds
  // header and packet id as additional data, so they are authenticated but sent in clear. The tag
  // exists only after the final step and is then written into the gap left before the ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), CipherOf(cipher_, sendKey_.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, sendKey_.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, out.data(), int(hl + 4)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + hl + 4 + kTagSize, &n, ip.data(), int(ip.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nullptr, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out.data() + hl + 4) != 1)
    return Fail("openvpn data channel: seal failed");
  return out;
}

Result<Bytes> DataChannel::Decrypt(std::span<const uint8_t> packet) {
  if (packet.empty()) return Fail("empty openvpn data packet");
  const Opcode op = OpcodeOf(packet[0]);
  if (op != Opcode::DataV1 && op != Opcode::DataV2) return Failf("not an openvpn data packet: {}", OpcodeName(op));
  const size_t hl = op == Opcode::DataV2 ? 4 : 1;
  // Requires at least one byte of ciphertext: 25 bytes for DataV2 and 22 for DataV1. This also
  // keeps the reads of id and tag inside the packet.
  if (packet.size() < hl + 4 + kTagSize + 1) return Fail("openvpn data packet too short");
  const uint32_t id = uint32_t(packet[hl]) << 24 | uint32_t(packet[hl + 1]) << 16 | uint32_t(packet[hl + 2]) << 8 |
                      packet[hl + 3];
  {
    // An id the window refuses is dropped before the cipher work; it is checked again below.
    std::lock_guard lock(mu_);
    if (!replay_.Check(id)) return Failf("openvpn replayed data packet id {}", id);
  }
  const auto nonce = Nonce(recvIV_, id);
  const auto ct = packet.subspan(hl + 4 + kTagSize);
  Bytes out(ct.size());
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), CipherOf(cipher_, recvKey_.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, recvKey_.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, packet.data(), int(hl + 4)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, ct.data(), int(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize),
                          const_cast<uint8_t*>(packet.data() + hl + 4)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &n) != 1)
    return Fail("cipher: message authentication failed");
  // The window moves only after the tag has been verified, so a forged id cannot push it forward.
  // The second test is needed because another thread may have accepted the same id while the lock
  // was free.
  std::lock_guard lock(mu_);
  if (!replay_.Accept(id)) return Failf("openvpn replayed data packet id {}", id);
  return out;
}

}  // namespace lunvo::transport::openvpn
