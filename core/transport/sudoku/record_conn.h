#pragma once
// The AEAD record layer of the Sudoku transport. The stream is cut into records
//   length (2, big-endian: header + ciphertext) | epoch (4) | sequence (8) | ciphertext + tag
// sealed with AES-128-GCM or ChaCha20-Poly1305 under a key per epoch, derived from the
// direction's base key (HMAC-SHA256 over a label, the method name and the epoch). The 12
// header bytes are both nonce and associated data. A direction moves to the next epoch after
// 32 MiB of payload and starts it at a fresh random sequence number; the receiver takes records
// only in order: within an epoch the sequence must follow on, a later epoch (at most 8 ahead)
// may start anywhere. Epochs compare modulo 2^32, so an epoch that wraps to 0 is the next one
// and not a replay. Method "none" passes bytes through unframed.
//
// Rekey replaces both base keys and restarts the counters; the handshake calls it between
// operations (no read or write of this connection pending), at the same point on both ends.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net/forwarding_conn.h"

namespace lunvo::transport::sudoku {

class RecordAead;  // one AEAD key

class RecordConn final : public common::net::ForwardingConn, public WriteCloser, public ReadCloser {
public:
  RecordConn(NetConnPtr&& inner, std::string method);
  ~RecordConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;

  [[nodiscard]] Result<void> Rekey(std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey);
  const std::string& Method() const { return method_; }

private:
  friend Result<std::unique_ptr<RecordConn>> NewRecordConn(NetConnPtr&&, std::string, std::span<const uint8_t>,
                                                           std::span<const uint8_t>);
  Result<void> resetCounters();
  Result<RecordAead*> aeadFor(bool send, uint32_t epoch);
  Result<void> checkPosition(uint32_t epoch, uint64_t seq) const;

  std::string method_;
  std::vector<uint8_t> baseSend_, baseRecv_;
  std::unique_ptr<RecordAead> sendAead_, recvAead_;
  uint32_t sendAeadEpoch_ = 0, recvAeadEpoch_ = 0;
  uint32_t sendEpoch_ = 0;
  uint64_t sendSeq_ = 0;
  uint64_t sendBytes_ = 0;
  uint32_t sendEpochUpdates_ = 0;
  uint32_t recvEpoch_ = 0;
  uint64_t recvSeq_ = 0;
  bool recvInitialized_ = false;
  std::vector<uint8_t> readBuf_;
  size_t readOff_ = 0;
  std::vector<uint8_t> writeFrame_;
  // A record being read, kept across a read that timed out or was cancelled.
  std::array<uint8_t, 2> lenBuf_{};
  size_t lenGot_ = 0;
  std::vector<uint8_t> body_;
  size_t bodyGot_ = 0;
  bool haveLen_ = false;
};

// conn may not be null; an empty method means "chacha20-poly1305"; a method other than the
// three fails at the first read or write ("unsupported cipher: %s"). Unless the method is
// "none" both keys need 32 bytes or more.
Result<std::unique_ptr<RecordConn>> NewRecordConn(NetConnPtr&& conn, std::string method,
                                                  std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey);

}  // namespace lunvo::transport::sudoku
