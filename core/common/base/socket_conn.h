#pragma once
// Plain kernel sockets as engine connections: TcpConn (a connected TCP stream) and UdpConn (an
// unconnected datagram socket). Every operation on the socket runs on the connection's
// executor, its io thread (a one-thread io_context of a runtime), so Close and the deadline
// setters may be called from any thread while a read and a write are pending: they post to it.
// Close wakes pending operations with errors::NetClosed().

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/base/netconn.h"

namespace lunvo {

// Raw descriptor access for paths the connection interface cannot express (splice(2),
// recvmsg(2) flags). The function runs on the connection's executor with the descriptor, so Close
// cannot close (and the kernel cannot reuse) the descriptor under it. It gives a count (>= 0)
// when done, or -1 with errno set; EAGAIN means "wait until the socket is ready and call again".
// The descriptor is in non-blocking mode while the function runs.
enum class WaitFor { Read, Write };
using RawIoFn = std::function<long(int fd)>;

// The executor for the socket of a new connection asked for on ex (or a strand of it): ex's own
// io thread when ex is one of a runtime's io threads (a dial from a connection's task stays
// beside the connection it serves); when ex is a runtime's control executor, the calling
// thread's io thread if it is one, else the runtime's io threads in turn (Runtime::ConnIo);
// a strand of ex when no runtime owns it. A socket accepted or opened on it becomes a TcpConn
// or UdpConn as it is.
asio::any_io_executor NewConnExecutor(const asio::any_io_executor& ex);

class TcpConn final : public NetConn, public WriteCloser, public ReadCloser {
public:
  // Takes a connected socket; its I/O runs on the socket's executor when that is an io thread of
  // a runtime (or a strand), and moves onto NewConnExecutor of that executor otherwise.
  explicit TcpConn(asio::ip::tcp::socket&& socket);
  ~TcpConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Result<void> Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override;
  asio::ip::tcp::socket* RawTcpSocket() override;

  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;
  int NativeHandle() const;
  // For a peer that streams in many small writes (each leaving as its own segment when the
  // reader keeps up): once kReadBatchStream bytes came without a pause, a read that finds less
  // than a batch (kReadBatchMin to kReadBatchBytes, after the stream's pace) queued waits
  // until the kernel has a batch rather than waking at every segment, and never longer than
  // kReadBatchWait, then takes what is there. Both sides then wake far less often. Before the
  // stream gets going and after a pause, reads return what they find at once, as before.
  void EnableReadBatching();
  static constexpr size_t kReadBatchBytes = 64 * 1024;
  static constexpr size_t kReadBatchMin = 8 * 1024;
  static constexpr size_t kReadBatchStream = 256 * 1024;
  static constexpr std::chrono::microseconds kReadBatchWait{500};
  // The batch for the wait after one asking for batch: halved (down to kReadBatchMin) when the
  // bound ended it, doubled (up to kReadBatchBytes) when it filled within half the bound.
  static size_t NextReadBatch(size_t batch, bool bound_ended, std::chrono::steady_clock::duration waited);
  // Runs io until it is done (see RawIoFn); with wait_first the first call follows a readiness
  // wait. The wait observes the direction's deadline and Close like Read and Write do.
  Task<Result<size_t>> RawIo(WaitFor dir, bool wait_first, const RawIoFn& io);
  // Whether ex, a running coroutine's executor, is this connection's executor: such a coroutine
  // may await RawIoInline.
  bool IsOwnExecutor(const asio::any_io_executor& ex) const;
  // RawIo for a coroutine whose executor is this connection's (IsOwnExecutor), awaited
  // at once: it runs without a frame of its own, which an idle relayed connection would hold
  // for as long as it waits.
  Task<Result<size_t>> RawIoInline(WaitFor dir, bool wait_first, const RawIoFn& io);
  // Runs io once, now, on the calling thread; a concurrent Close waits until it has returned.
  // Gives no count when io would block (EAGAIN). io must not block: pass MSG_DONTWAIT (or the
  // like), or rely on the descriptor's non-blocking mode, which the constructor sets.
  Result<std::optional<size_t>> TryRawIo(const RawIoFn& io);

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
  Addr local_, remote_;
};

class UdpConn final : public NetPacketConn {
public:
  explicit UdpConn(asio::ip::udp::socket&& socket);
  ~UdpConn() override;

  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override;
  // to must be an IP address (Addr::IsIp()); a domain address is refused.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override;
  Result<void> Close() override;
  Addr LocalAddr() const override { return local_; }
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override;
  asio::ip::udp::socket* RawUdpSocket() override;
  int NativeHandle() const;
  // As TcpConn::RawIo.
  Task<Result<size_t>> RawIo(WaitFor dir, bool wait_first, const RawIoFn& io);
  // As TcpConn::TryRawIo.
  Result<std::optional<size_t>> TryRawIo(const RawIoFn& io);

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
  Addr local_;
};

}  // namespace lunvo
