#pragma once
// Salamander: every datagram of the QUIC connection becomes 8 fresh random salt bytes followed by
// the packet XORed with BLAKE2b-256(key || salt) repeated. It hides QUIC's look from a passive
// observer; it has no integrity of its own (QUIC's packet protection gives that).

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::transport::hysteria2 {

inline constexpr size_t kSalamanderSaltLen = 8;
inline constexpr size_t kSalamanderHashLen = 32;

class Salamander {
public:
  // An empty key fails: it would hide nothing.
  static Result<Salamander> New(std::string_view key);

  // The key stream of one salt.
  std::array<std::byte, kSalamanderHashLen> Hash(std::span<const std::byte, kSalamanderSaltLen> salt) const;
  // salt then packet XOR the key stream into out, which holds packet.size() + kSalamanderSaltLen
  // bytes; out must not overlap packet.
  void Obfuscate(std::span<const std::byte> packet, std::span<const std::byte, kSalamanderSaltLen> salt,
                 std::span<std::byte> out) const;
  // The same with a fresh random salt.
  void Obfuscate(std::span<const std::byte> packet, std::span<std::byte> out) const;
  // The packet of a datagram into out (at least datagram.size() - kSalamanderSaltLen bytes; out
  // may be datagram itself); its length, or nothing for a datagram with no byte past the salt.
  std::optional<size_t> Deobfuscate(std::span<const std::byte> datagram, std::span<std::byte> out) const;

private:
  explicit Salamander(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// Salamander over a packet connection (the QUIC connection's UDP socket): writes obfuscate each
// datagram, reads give the packets of valid datagrams and drop the rest unseen (a datagram no
// longer than the salt). One read and one write at a time, as every packet connection; deadlines,
// cancellation and Close are the inner connection's.
class SalamanderPacketConn final : public NetPacketConn {
public:
  SalamanderPacketConn(NetPacketConnPtr&& inner, Salamander salamander)
      : inner_(std::move(inner)), salamander_(std::move(salamander)) {}

  // A packet longer than buf is cut to buf's size, as a UDP socket cuts a datagram.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  NetPacketConn* Upstream() const override { return inner_.get(); }

private:
  NetPacketConnPtr inner_;
  Salamander salamander_;
  std::vector<std::byte> readBuf_;   // one read at a time
  std::vector<std::byte> writeBuf_;  // one write at a time
};

}  // namespace lunvo::transport::hysteria2
