/*
 * Turns one plaintext into one self-contained datagram and back, keeping no state between
 * datagrams, so loss or reordering does not disturb decryption. WriteTo packs into a scratch
 * buffer; ReadFrom opens the datagram inside the caller's buffer and then moves the plaintext to
 * its front.
 */
#include "transport/shadowsocks/shadowaead/packet.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>

namespace lunvo::transport::shadowsocks::shadowaead {

namespace {
constexpr size_t kTag = 16;
// With a 16-byte salt this leaves 65536 - 16 - 16 = 65504 bytes of plaintext; Pack refuses more.
constexpr size_t kMaxDatagram = 65536;
// The same nonce can serve each datagram because Pack draws a new random salt, and so a new
// subkey, every time.
const std::array<uint8_t, 32> kZeroNonce{};
}  // namespace

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c) {
  const size_t ss = c.SaltSize();
  if (dst.size() < ss + plaintext.size() + kTag) return Fail("short buffer");
  auto* salt = reinterpret_cast<uint8_t*>(dst.data());
  if (RAND_bytes(salt, int(ss)) != 1) return Fail("shadowsocks: random source failed");
  auto aead = c.Encrypter({salt, ss});
  if (!aead) return Fail(aead.error());
  auto out = dst.subspan(ss, plaintext.size() + kTag);
  if (auto r = (*aead)->Seal(out, std::span(kZeroNonce).first((*aead)->NonceSize()), plaintext); !r)
    return Fail(r.error());
  return dst.first(ss + plaintext.size() + kTag);
}

Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& c) {
  const size_t ss = c.SaltSize();
  if (pkt.size() < ss + kTag) return Fail("short packet");
  const size_t n = pkt.size() - ss - kTag;
  if (dst.size() < n) return Fail("short buffer");
  auto aead = c.Decrypter({reinterpret_cast<const uint8_t*>(pkt.data()), ss});
  if (!aead) return Fail(aead.error());
  if (auto r = (*aead)->Open(dst.first(n), std::span(kZeroNonce).first((*aead)->NonceSize()), pkt.subspan(ss)); !r)
    return Fail(r.error());
  return dst.first(n);
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> b, const Addr& to) {
  std::vector<std::byte> buf(kMaxDatagram);
  auto pkt = Pack(buf, b, *cipher_);
  if (!pkt) co_return Fail(pkt.error());
  auto w = co_await inner_->WriteTo(*pkt, to);
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

Task<Result<std::pair<size_t, Addr>>> PacketConn::ReadFrom(std::span<std::byte> b) {
  // b receives the sealed datagram first, so it needs room for salt and tag too: 100 bytes of
  // plaintext with a 16-byte salt take 132.
  auto r = co_await inner_->ReadFrom(b);
  if (!r) co_return Fail(r.error());
  const size_t ss = cipher_->SaltSize();
  auto pkt = b.first(r->first);
  // A datagram no longer than the salt gets an empty destination; Unpack rejects it as a "short
  // packet" before looking at that.
  auto plain = Unpack(pkt.size() > ss ? pkt.subspan(ss) : std::span<std::byte>{}, pkt, *cipher_);
  if (!plain) co_return Fail(plain.error());
  // The plaintext sits one salt length into b and may overlap its new place, hence memmove.
  std::memmove(b.data(), plain->data(), plain->size());
  co_return std::pair{plain->size(), r->second};
}

}  // namespace lunvo::transport::shadowsocks::shadowaead
