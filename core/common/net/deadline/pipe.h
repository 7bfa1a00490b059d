#pragma once
// An in-memory, synchronous stream pipe: what one end writes the other end reads, straight out
// of the writer's memory (the pipe holds no data). A write returns once reads have taken all of
// its bytes; writes of one end never interleave. Each end has working read and write deadlines,
// can be read in read-waiter mode, where every read gives a fresh pooled buffer, and closes its
// two directions together (Close) or, in a pipe made with Halves::Separate, one at a time
// (CloseRead, CloseWrite).

#include <memory>
#include <utility>

#include "common/base/async_lock.h"
#include "common/base/netconn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/packet/read_waiter.h"

namespace lunvo::common::net::deadline {

// Whether closing one direction of an end closes only that one. Most pipes stand in for a whole
// connection whose users end it at once: there CloseRead and CloseWrite are a Close, so a relay's
// half-close after one direction's end of stream ends the pipe as it did before it could
// half-close (waiting for the other direction would hold the pipe until its other user closes).
enum class Halves { Together, Separate };

class PipeEnd final : public NetConn, public packet::StreamReadWaiter, public WriteCloser, public ReadCloser {
public:
  struct Shared;
  PipeEnd(std::shared_ptr<Shared> shared, int side, const asio::any_io_executor& ex, Halves halves);
  ~PipeEnd() override;

  // Fails with errors::ClosedPipe() once this end's read side is closed, errors::EOF_() once the
  // peer's write side is, and "read pipe: i/o timeout" (a time-out wrapping
  // errors::DeadlineExceeded()).
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // Fails with errors::ClosedPipe() once this end's write side or the peer's read side is closed.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Both directions.
  Result<void> Close() override;
  // One direction (Halves::Separate), else both.
  Result<void> CloseRead() override;
  Result<void> CloseWrite() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override { return ex_; }

  // Read-waiter mode: each chunk lands in a buffer of mtu + both headrooms (32768 bytes when
  // mtu is 0), after the front headroom, with the rear headroom free behind the data.
  bool InitializeReadWaiter(const packet::ReadWaitOptions& options) override;
  Task<Result<buf::Buffer>> WaitReadBuffer() override;

private:
  template <typename Consume>
  Task<Result<size_t>> readChunk(Consume consume);
  Task<Result<size_t>> writeOnStrand(std::span<const std::byte> b);

  std::shared_ptr<Shared> sh_;
  int side_;
  asio::any_io_executor ex_;
  Halves halves_;
  PipeDeadline read_deadline_, write_deadline_;
  AsyncMutex write_mu_;  // held for a whole write
  packet::ReadWaitOptions options_;
};

// Two connected ends on ex.
std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> Pipe(const asio::any_io_executor& ex,
                                                                   Halves halves = Halves::Together);

}  // namespace lunvo::common::net::deadline
