#include "transport/hysteria/obfs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include <fmt/format.h>

#include "log/log.h"

namespace lunvo::transport::hysteria {

std::array<std::byte, 32> XPlusObfuscator::KeyStream(std::span<const std::byte, kSaltSize> salt) const {
  std::array<std::byte, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, key_.data(), key_.size());
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

size_t XPlusObfuscator::ObfuscateWithSalt(std::span<const std::byte, kSaltSize> salt, std::span<const std::byte> in,
                                          std::span<std::byte> out) const {
  if (out.size() < in.size() + kSaltSize) return 0;
  const auto ks = KeyStream(salt);
  std::memcpy(out.data(), salt.data(), kSaltSize);
  for (size_t i = 0; i < in.size(); ++i) out[kSaltSize + i] = in[i] ^ ks[i % ks.size()];
  return in.size() + kSaltSize;
}

size_t XPlusObfuscator::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  std::array<std::byte, kSaltSize> salt;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1) return 0;
  return ObfuscateWithSalt(salt, in, out);
}

size_t XPlusObfuscator::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  if (in.size() <= kSaltSize || out.size() < in.size() - kSaltSize) return 0;
  const auto ks = KeyStream(in.first<kSaltSize>());
  const size_t n = in.size() - kSaltSize;
  for (size_t i = 0; i < n; ++i) out[i] = in[kSaltSize + i] ^ ks[i % ks.size()];
  return n;
}

size_t DummyObfuscator::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  const size_t n = std::min(in.size(), out.size());
  if (n) std::memcpy(out.data(), in.data(), n);
  return n;
}

size_t DummyObfuscator::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  if (out.size() < in.size()) return 0;
  if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
  return in.size();
}

ObfsUDPConn::ObfsUDPConn(NetPacketConnPtr orig, std::shared_ptr<const Obfuscator> obfs)
    : orig_(std::move(orig)), obfs_(std::move(obfs)), readBuf_(kObfsBufferSize), writeBuf_(kObfsBufferSize) {}

Task<Result<std::pair<size_t, Addr>>> ObfsUDPConn::ReadFrom(std::span<std::byte> buf) {
  for (;;) {
    auto guard = co_await readMutex_.Scoped();
    if (!guard) co_return std::unexpected(errors::Canceled());
    auto r = co_await orig_->ReadFrom(readBuf_);
    if (!r) co_return std::unexpected(r.error());
    auto [n, from] = std::move(*r);
    if (n == 0) co_return std::pair{size_t(0), std::move(from)};
    const size_t m = obfs_->Deobfuscate(std::span(readBuf_).first(n), buf);
    if (m > 0) co_return std::pair{m, std::move(from)};
    // Not ours (too short, or larger than the caller's buffer): read the next one.
  }
}

Task<Result<size_t>> ObfsUDPConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  if (buf.size() + obfs_->Overhead() > writeBuf_.size())
    co_return std::unexpected(Error::New(fmt::format(
        "hysteria: a payload of {} bytes does not fit an obfuscated datagram of at most {} bytes", buf.size(),
        writeBuf_.size())));
  auto guard = co_await writeMutex_.Scoped();
  if (!guard) co_return std::unexpected(errors::Canceled());
  const size_t n = obfs_->Obfuscate(buf, writeBuf_);
  if (n == 0 && (obfs_->Overhead() > 0 || !buf.empty())) co_return std::unexpected(Error::New("hysteria: the payload could not be obfuscated"));
  auto w = co_await orig_->WriteTo(std::span(writeBuf_).first(n), to);
  if (!w) co_return std::unexpected(w.error());
  co_return buf.size();
}

namespace {
uint32_t randomStart() {
  uint16_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = 0;
  return v;
}
}  // namespace

ObfsWeChatUDPConn::ObfsWeChatUDPConn(NetPacketConnPtr orig, std::shared_ptr<const Obfuscator> obfs)
    : orig_(std::move(orig)),
      obfs_(obfs ? std::move(obfs) : std::make_shared<DummyObfuscator>()),
      readBuf_(kObfsBufferSize),
      writeBuf_(kObfsBufferSize),
      sn_(randomStart()) {
  log::Infoln("new wechat");
}

Task<Result<std::pair<size_t, Addr>>> ObfsWeChatUDPConn::ReadFrom(std::span<std::byte> buf) {
  for (;;) {
    auto guard = co_await readMutex_.Scoped();
    if (!guard) co_return std::unexpected(errors::Canceled());
    auto r = co_await orig_->ReadFrom(readBuf_);
    if (!r) co_return std::unexpected(r.error());
    auto [n, from] = std::move(*r);
    if (n <= kHeaderSize) co_return std::pair{size_t(0), std::move(from)};
    const size_t m = obfs_->Deobfuscate(std::span(readBuf_).subspan(kHeaderSize, n - kHeaderSize), buf);
    if (m > 0) co_return std::pair{m, std::move(from)};
  }
}

Task<Result<size_t>> ObfsWeChatUDPConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  if (kHeaderSize + buf.size() + obfs_->Overhead() > writeBuf_.size())
    co_return std::unexpected(Error::New(fmt::format(
        "hysteria: a payload of {} bytes does not fit a wechat-video datagram of at most {} bytes", buf.size(),
        writeBuf_.size())));
  auto guard = co_await writeMutex_.Scoped();
  if (!guard) co_return std::unexpected(errors::Canceled());
  const uint32_t sn = sn_.fetch_add(1);
  const uint8_t header[kHeaderSize] = {0xA1, 0x08, uint8_t(sn >> 24), uint8_t(sn >> 16), uint8_t(sn >> 8), uint8_t(sn),
                                       0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
  std::memcpy(writeBuf_.data(), header, kHeaderSize);
  const size_t n = obfs_->Obfuscate(buf, std::span(writeBuf_).subspan(kHeaderSize));
  if (n == 0 && (obfs_->Overhead() > 0 || !buf.empty())) co_return std::unexpected(Error::New("hysteria: the payload could not be obfuscated"));
  auto w = co_await orig_->WriteTo(std::span(writeBuf_).first(kHeaderSize + n), to);
  if (!w) co_return std::unexpected(w.error());
  co_return buf.size();
}

}  // namespace lunvo::transport::hysteria
