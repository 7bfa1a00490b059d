#pragma once
// The stream wrappers that carry bytes as sudoku hints.
//
// SudokuConn writes every payload byte as one group of four hint bytes of its table, in random
// order, with random padding bytes in between, and reads the same form (a group may span reads;
// padding and bytes outside the alphabet are skipped). It carries the uplink, and the downlink
// too with pure downlink on. The server reads through one with recording on, so that the raw
// bytes of a failed handshake can be handed to a fallback.
//
// PackedConn carries the downlink otherwise: the payload's bits, six at a time, as hint bytes
// (4 per 3 payload bytes), with padding, forced padding in the first bytes and a marker byte
// that ends a partial group.
//
// Writes follow the one-writer rule of NetConn; a write error is the transport's.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/net/forwarding_conn.h"
#include "transport/sudoku/table.h"

namespace lunvo::transport::sudoku {

// The text of a group of four hint bytes that names no byte.
const Error& ErrMapMiss();  // "INVALID_SUDOKU_MAP_MISS"

// SplitMix64, seeded from the secure random source; the connection's private generator for
// padding and group choices (it never needs to agree with the peer).
class SudokuRand {
public:
  SudokuRand();
  explicit SudokuRand(uint64_t seed) : state_(seed == 0 ? 0x9E3779B97F4A7C15ull : seed) {}
  uint64_t Uint64();
  uint32_t Uint32() { return static_cast<uint32_t>(Uint64() >> 32); }
  int Intn(int n) { return n < 2 ? 0 : static_cast<int>((uint64_t(n) * Uint32()) >> 32); }

private:
  uint64_t state_;
};

// The padding rate of a connection: drawn once between the limits (percent; clamped to 0..100,
// max raised to min); each opportunity then pads with that probability.
class Padding {
public:
  Padding(SudokuRand& rng, int64_t min, int64_t max);
  bool Should(SudokuRand& rng) const;
  uint64_t Threshold() const { return threshold_; }

private:
  uint64_t threshold_ = 0;
};

class SudokuConn final : public common::net::ForwardingConn, public WriteCloser, public ReadCloser {
public:
  SudokuConn(NetConnPtr&& inner, TablePtr table, int64_t padMin, int64_t padMax, bool record);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;

  void StopRecording();
  // Every raw byte recorded so far (nothing once recording stopped).
  std::vector<uint8_t> GetBufferedAndRecorded();

  // The wire form of payload (exposed for the tests and the fuzz target).
  void Encode(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  // Decodes raw bytes into pending; fails on a group that names no byte.
  Result<void> Decode(std::span<const uint8_t> raw);

private:
  TablePtr table_;
  SudokuRand rng_;
  Padding padding_;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> pending_;
  size_t pendingOff_ = 0;
  std::array<uint8_t, 4> hints_{};
  int hintCount_ = 0;
  Error failed_;
  std::vector<uint8_t> writeBuf_;
  // The reader appends while the handshake, on another task, may stop the recording or take
  // what was recorded.
  std::mutex recordMu_;
  std::atomic<bool> recording_{false};  // changed under recordMu_
  std::vector<uint8_t> recorder_;       // guarded by recordMu_
};

class PackedConn final : public common::net::ForwardingConn, public WriteCloser, public ReadCloser {
public:
  PackedConn(NetConnPtr&& inner, TablePtr table, int64_t padMin, int64_t padMax);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;
  // Writes the bits still pending (none after a completed Write) and maybe one padding byte.
  Task<Result<void>> Flush();

  void Encode(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  Result<void> Decode(std::span<const uint8_t> raw);

private:
  void maybePad(std::vector<uint8_t>& out);
  void forcedPad(std::vector<uint8_t>& out);
  void push(uint8_t byte, std::vector<uint8_t>& out);
  void drain(std::vector<uint8_t>& out);
  void closeGroup(std::vector<uint8_t>& out);

  TablePtr table_;
  SudokuRand rng_;
  Padding padding_;
  std::vector<uint8_t> padPool_;
  uint8_t padMarker_;
  uint64_t bitBuf_ = 0;
  int bitCount_ = 0;
  uint64_t readBitBuf_ = 0;
  int readBits_ = 0;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> pending_;
  size_t pendingOff_ = 0;
  std::vector<uint8_t> writeBuf_;
};

std::unique_ptr<SudokuConn> NewConn(NetConnPtr&& conn, TablePtr table, int64_t padMin, int64_t padMax, bool record);
std::unique_ptr<PackedConn> NewPackedConn(NetConnPtr&& conn, TablePtr table, int64_t padMin, int64_t padMax);

}  // namespace lunvo::transport::sudoku
