#pragma once
// An in-memory, synchronous, full-duplex connection whose two directions close separately: what
// one end writes the other reads straight out of the writer's memory, and a write returns once
// every byte was taken. The tunnel server joins a session's HTTP requests to one such pipe.
//
// Read fails with errors::ClosedPipe() once this end's read side is closed, gives errors::EOF_()
// once the peer's write side is closed, and fails with errors::DeadlineExceeded() past its
// deadline. Write fails with errors::ClosedPipe() once this end's write side or the peer's read
// side is closed; a zero-length write still makes one hand-off. Writes of one end never
// interleave.

#include <memory>
#include <utility>

#include "common/base/netconn.h"
#include "common/net/deadline/pipe_deadline.h"

namespace lunvo::transport::sudoku::httpmask {

class HalfPipeEnd final : public NetConn, public WriteCloser, public ReadCloser {
public:
  struct Shared;
  HalfPipeEnd(std::shared_ptr<Shared> sh, int side, const asio::any_io_executor& ex);
  ~HalfPipeEnd() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;  // both sides
  Result<void> CloseRead() override;
  Result<void> CloseWrite() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  Task<Result<size_t>> readOnStrand(std::span<std::byte> b);
  Task<Result<size_t>> writeOnStrand(std::span<const std::byte> b);

  std::shared_ptr<Shared> sh_;
  int side_;
  asio::any_io_executor ex_;
  common::net::deadline::PipeDeadline read_deadline_, write_deadline_;
  Signal write_mu_;  // one-slot channel held for a whole write
};

std::pair<std::unique_ptr<HalfPipeEnd>, std::unique_ptr<HalfPipeEnd>> NewHalfPipe(const asio::any_io_executor& ex);

}  // namespace lunvo::transport::sudoku::httpmask
