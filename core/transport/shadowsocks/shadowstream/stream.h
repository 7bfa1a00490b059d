#pragma once
// The legacy Shadowsocks stream methods: a random IV in front of each direction (or datagram)
// and the bytes XORed with a keystream of the master key and that IV. No integrity: a changed
// byte on the wire changes the deciphered byte. Keystreams come from OpenSSL (ChaCha20, AES-CTR,
// AES-CFB, RC4 from its legacy provider) and libsodium (HChaCha20 for XChaCha20).

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/net/forwarding_conn.h"

namespace lunvo::transport::shadowsocks::shadowstream {

class Keystream {
public:
  virtual ~Keystream() = default;
  // dst = src XOR the next keystream bytes (dst may be src).
  virtual void XOR(std::span<std::byte> dst, std::span<const std::byte> src) = 0;
};
using KeystreamPtr = std::unique_ptr<Keystream>;

class Cipher {
public:
  virtual ~Cipher() = default;
  virtual size_t IVSize() const = 0;
  virtual Result<KeystreamPtr> Encrypter(std::span<const uint8_t> iv) const = 0;
  virtual Result<KeystreamPtr> Decrypter(std::span<const uint8_t> iv) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

Result<CipherPtr> ChaCha20(std::span<const uint8_t> key);       // 8-byte IV
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key);   // 12-byte IV
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key);      // 24-byte IV
Result<CipherPtr> AESCTR(std::span<const uint8_t> key);
Result<CipherPtr> AESCFB(std::span<const uint8_t> key);
Result<CipherPtr> RC4MD5(std::span<const uint8_t> key);

class Conn final : public common::net::ForwardingConn {
public:
  Conn(NetConnPtr&& inner, CipherPtr cipher);
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  // The IV the first write sends (chosen now when not yet chosen).
  Result<std::vector<uint8_t>> ObtainWriteIV();
  // The IV the peer's direction started with; empty until it was read.
  std::span<const uint8_t> PeerIV() const { return dec_ ? std::span<const uint8_t>(readIV_) : std::span<const uint8_t>(); }

private:
  CipherPtr cipher_;
  std::vector<uint8_t> writeIV_;
  std::vector<uint8_t> readIV_;  // the peer's IV, its first ivGot_ bytes read so far
  size_t ivGot_ = 0;
  KeystreamPtr enc_, dec_;
  std::vector<std::byte> wbuf_;
};

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c);
// Deciphers the datagram's bytes after the IV in place and gives them.
Result<std::span<std::byte>> UnpackInplace(std::span<std::byte> pkt, const Cipher& c);

class PacketConn final : public common::net::ForwardingPacketConn {
public:
  PacketConn(NetPacketConnPtr&& inner, CipherPtr cipher)
      : BasicForwardingPacketConn(std::move(inner)), cipher_(std::move(cipher)) {}
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override;
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override { return NetPacketConn::ReadPacket(b); }
  Task<Result<void>> WritePacket(buf::Buffer&& b, const Addr& to) override {
    return NetPacketConn::WritePacket(std::move(b), to);
  }
  Task<Result<PacketRead>> WaitReadFrom() override { return NetPacketConn::WaitReadFrom(); }

private:
  CipherPtr cipher_;
};

}  // namespace lunvo::transport::shadowsocks::shadowstream
