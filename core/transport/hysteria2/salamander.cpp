#include "transport/hysteria2/salamander.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace lunvo::transport::hysteria2 {

Result<Salamander> Salamander::New(std::string_view key) {
  if (key.empty()) return Fail("hysteria2: empty salamander key");
  // randombytes_buf needs the library started; the call is idempotent and thread-safe.
  if (sodium_init() < 0) return Fail("hysteria2: libsodium cannot start");
  return Salamander(std::string(key));
}

std::array<std::byte, kSalamanderHashLen> Salamander::Hash(std::span<const std::byte, kSalamanderSaltLen> salt) const {
  std::array<std::byte, kSalamanderHashLen> out{};
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, out.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(out.data()), out.size());
  return out;
}

void Salamander::Obfuscate(std::span<const std::byte> packet, std::span<const std::byte, kSalamanderSaltLen> salt,
                           std::span<std::byte> out) const {
  std::memcpy(out.data(), salt.data(), salt.size());
  const auto hash = Hash(salt);
  for (size_t i = 0; i < packet.size(); ++i) out[kSalamanderSaltLen + i] = packet[i] ^ hash[i % hash.size()];
}

void Salamander::Obfuscate(std::span<const std::byte> packet, std::span<std::byte> out) const {
  std::array<std::byte, kSalamanderSaltLen> salt{};
  randombytes_buf(salt.data(), salt.size());
  Obfuscate(packet, salt, out);
}

std::optional<size_t> Salamander::Deobfuscate(std::span<const std::byte> datagram, std::span<std::byte> out) const {
  if (datagram.size() <= kSalamanderSaltLen) return std::nullopt;
  std::array<std::byte, kSalamanderSaltLen> salt{};
  std::memcpy(salt.data(), datagram.data(), salt.size());
  const auto hash = Hash(salt);
  const size_t n = datagram.size() - kSalamanderSaltLen;
  // Front to back: in place, each byte is read before the write that could cover it.
  for (size_t i = 0; i < n; ++i) out[i] = datagram[kSalamanderSaltLen + i] ^ hash[i % hash.size()];
  return n;
}

Task<Result<std::pair<size_t, Addr>>> SalamanderPacketConn::ReadFrom(std::span<std::byte> buf) {
  // At least one byte past the salt, so that an empty buf still sees datagrams to drop or cut.
  readBuf_.resize(std::max<size_t>(buf.size(), 1) + kSalamanderSaltLen);
  for (;;) {
    auto r = co_await inner_->ReadFrom(readBuf_);
    if (!r) co_return Fail(r.error());
    auto n = salamander_.Deobfuscate(std::span(readBuf_).first(r->first), readBuf_);
    if (!n) continue;  // not ours: dropped, as QUIC drops a packet it cannot read
    const size_t take = std::min(*n, buf.size());
    if (take) std::memcpy(buf.data(), readBuf_.data(), take);
    co_return std::pair{take, std::move(r->second)};
  }
}

Task<Result<size_t>> SalamanderPacketConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  writeBuf_.resize(buf.size() + kSalamanderSaltLen);
  salamander_.Obfuscate(buf, writeBuf_);
  auto n = co_await inner_->WriteTo(writeBuf_, to);
  if (!n) co_return Fail(n.error());
  co_return buf.size();
}

}  // namespace lunvo::transport::hysteria2
