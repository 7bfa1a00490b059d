#pragma once
// Packet obfuscation under Hysteria v1's QUIC: the XPlus scheme (a fresh 16-byte salt per
// datagram, the payload XORed with SHA-256(key || salt)), the pass-through obfuscator, and the
// packet connection that obfuscates every datagram it sends and de-obfuscates what it reads.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/base/async_lock.h"
#include "common/base/netconn.h"

namespace lunvo::transport::hysteria {

// The largest datagram the obfuscating connections read or send, with its overhead.
inline constexpr size_t kObfsBufferSize = 65535;

using Bytes = std::vector<std::byte>;

class Obfuscator {
public:
  virtual ~Obfuscator() = default;
  // Payload to wire form in out (which holds at least in.size() + Overhead() bytes); gives the
  // bytes written, 0 when out is too small.
  virtual size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const = 0;
  // Wire form to payload; 0 means the datagram is not valid (or does not fit out) and is dropped.
  virtual size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const = 0;
  // What the wire form adds to a payload.
  virtual size_t Overhead() const = 0;
};

class XPlusObfuscator final : public Obfuscator {
public:
  static constexpr size_t kSaltSize = 16;
  explicit XPlusObfuscator(std::vector<std::byte> key) : key_(std::move(key)) {}
  size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  size_t Overhead() const override { return kSaltSize; }
  // The key stream for one salt: SHA-256 of the key followed by the salt.
  std::array<std::byte, 32> KeyStream(std::span<const std::byte, kSaltSize> salt) const;
  // The wire form with a salt the caller chose (Obfuscate draws it from the system's random
  // source); out holds in.size() + 16 bytes.
  size_t ObfuscateWithSalt(std::span<const std::byte, kSaltSize> salt, std::span<const std::byte> in,
                           std::span<std::byte> out) const;

private:
  std::vector<std::byte> key_;
};

// Copies bytes unchanged.
class DummyObfuscator final : public Obfuscator {
public:
  size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  size_t Overhead() const override { return 0; }
};

// An obfuscating packet connection over another one, which it owns. Reads and writes each go
// through one fixed buffer under their own lock, so a reader and a writer run at once and
// concurrent readers (or writers) take turns. Datagrams that do not de-obfuscate are dropped and
// the read goes on; a payload whose wire form exceeds 65,535 bytes is refused.
class ObfsUDPConn final : public NetPacketConn {
public:
  ObfsUDPConn(NetPacketConnPtr orig, std::shared_ptr<const Obfuscator> obfs);

  // Gives the payload's length (not the wire length).
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  Result<void> Close() override { return orig_->Close(); }
  Addr LocalAddr() const override { return orig_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return orig_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return orig_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return orig_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return orig_->GetExecutor(); }
  NetPacketConn* Upstream() const override { return orig_.get(); }

private:
  NetPacketConnPtr orig_;
  std::shared_ptr<const Obfuscator> obfs_;
  std::vector<std::byte> readBuf_, writeBuf_;
  AsyncMutex readMutex_, writeMutex_;
};

// UDP dressed as a WeChat video call: every datagram starts with a fixed 13-byte header that
// carries a 32-bit sequence number (big-endian at offset 2, counting up from a random 16-bit
// start and wrapping at 2^32), followed by the payload in the obfuscator's wire form. Received
// headers are not checked. Owns the connection below; reads and writes each use one fixed
// buffer under their own lock.
class ObfsWeChatUDPConn final : public NetPacketConn {
public:
  static constexpr size_t kHeaderSize = 13;
  ObfsWeChatUDPConn(NetPacketConnPtr orig, std::shared_ptr<const Obfuscator> obfs);

  // A datagram of 13 bytes or fewer gives 0 bytes and no error.
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  Result<void> Close() override { return orig_->Close(); }
  Addr LocalAddr() const override { return orig_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return orig_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return orig_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return orig_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return orig_->GetExecutor(); }
  NetPacketConn* Upstream() const override { return orig_.get(); }

  // The sequence number the next datagram carries.
  uint32_t NextSequence() const { return sn_.load(); }
  void SetNextSequence(uint32_t sn) { sn_.store(sn); }

private:
  NetPacketConnPtr orig_;
  std::shared_ptr<const Obfuscator> obfs_;
  std::vector<std::byte> readBuf_, writeBuf_;
  AsyncMutex readMutex_, writeMutex_;
  std::atomic<uint32_t> sn_;
};

}  // namespace lunvo::transport::hysteria
