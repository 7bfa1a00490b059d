#pragma once
// The connections the Sudoku handshakes stack: one whose two directions run through different
// encoders, one that replays bytes already taken from the socket before reading it, and an
// in-memory reader for trying a table on bytes that arrived.

#include <memory>
#include <vector>

#include "common/net/forwarding_conn.h"

namespace lunvo::transport::sudoku {

// Reads go to reader, writes to writer; both are layers over one shared connection beneath,
// which answers for addresses, deadlines and closing. Half-closing goes to that connection
// when it can (otherwise nothing, no error).
class DirectionalConn final : public NetConn, public WriteCloser, public ReadCloser {
public:
  DirectionalConn(std::shared_ptr<NetConn> under, NetConnPtr&& reader, NetConnPtr&& writer)
      : under_(std::move(under)), reader_(std::move(reader)), writer_(std::move(writer)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override { return reader_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return writer_->Write(b); }
  Result<void> Close() override { return under_->Close(); }
  Addr LocalAddr() const override { return under_->LocalAddr(); }
  Addr RemoteAddr() const override { return under_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return under_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return under_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return under_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return under_->GetExecutor(); }
  NetConn* Upstream() const override { return under_.get(); }
  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;

  NetConn* Reader() const { return reader_.get(); }
  // Replaces the encoder of the outgoing direction (before the connection is handed on).
  void SetWriter(NetConnPtr&& w) { writer_ = std::move(w); }

private:
  std::shared_ptr<NetConn> under_;
  NetConnPtr reader_, writer_;
};

// A view of a shared connection: every operation goes to it. The layers of both directions of
// a DirectionalConn sit on such views.
NetConnPtr ShareConn(const std::shared_ptr<NetConn>& c);

// Gives the pending bytes first (one read never mixes them with the connection's), then reads
// the connection beneath; without one, end of data after the pending bytes.
class PreBufferedConn final : public common::net::SharedForwardingConn, public WriteCloser, public ReadCloser {
public:
  PreBufferedConn(std::shared_ptr<NetConn> raw, std::vector<uint8_t> pending)
      : BasicForwardingConn(std::move(raw)), pending_(std::move(pending)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;
  // The pending bytes nobody has read yet.
  std::span<const uint8_t> Unread() const { return std::span(pending_).subspan(off_); }

private:
  std::vector<uint8_t> pending_;
  size_t off_ = 0;
};

// Reads the given bytes, then reports end of data; refuses writes with the closed-pipe error;
// closing and deadlines do nothing. Runs the layers of a handshake offline.
class ReadOnlyConn final : public NetConn {
public:
  ReadOnlyConn(std::span<const uint8_t> data, asio::any_io_executor ex) : data_(data), ex_(std::move(ex)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte>) override;
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(Deadline) override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  std::span<const uint8_t> data_;  // borrowed: the caller keeps the bytes alive
  size_t off_ = 0;
  asio::any_io_executor ex_;
};

}  // namespace lunvo::transport::sudoku
