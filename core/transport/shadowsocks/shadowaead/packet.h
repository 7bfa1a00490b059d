#pragma once
// Datagrams in Shadowsocks AEAD framing: a fresh salt, then the payload sealed under the salt's
// subkey with an all-zero nonce.

#include "common/net/forwarding_conn.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace lunvo::transport::shadowsocks::shadowaead {

// Seals plaintext into dst; gives the datagram (a prefix of dst). "short buffer" when dst
// cannot hold salt + plaintext + tag.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c);
// Opens a datagram into dst (which may be the datagram's own memory after the salt); gives the
// plaintext (a prefix of dst). "short packet" for a datagram shorter than salt + tag.
Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& c);

// A packet socket whose every datagram is sealed; the addresses pass unchanged.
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

}  // namespace lunvo::transport::shadowsocks::shadowaead
