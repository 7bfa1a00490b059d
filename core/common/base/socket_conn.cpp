#include "common/base/socket_conn.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace lunvo {

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using ConnExecutor = asio::any_io_executor;
using namespace asio::experimental::awaitable_operators;

Deadline farFuture() { return Deadline::max(); }

// One direction's deadline: a value and a timer that a pending operation races against.
// Changing the value re-arms the timer; the waiter then re-reads the value. The value is also
// read off the connection's executor by the speculative fast paths, so it is atomic.
struct DeadlineSlot {
  explicit DeadlineSlot(const ConnExecutor& ex) : timer(ex) {}
  std::atomic<Deadline::rep> ticks{0};  // kNoDeadline's count: none
  asio::steady_timer timer;
  // An operation that starts without a deadline races no timer (the common case costs only the
  // operation itself, and an idle connection holds only its wait). It listens to this signal,
  // which both a deadline set while it waits and the cancellation of the awaiting coroutine
  // emit; after a deadline it starts again raced against the deadline.
  asio::cancellation_signal cancel;
  bool waiting = false;  // connection's executor only

  Deadline value() const { return Deadline(Deadline::duration(ticks.load(std::memory_order_relaxed))); }
  bool passed() const {
    Deadline v = value();
    return v != kNoDeadline && std::chrono::steady_clock::now() >= v;
  }
  // The value changes at once, on the setter's thread, so an operation started after the
  // setter returned sees it; rearm() then runs on the connection's executor for operations
  // already waiting.
  void store(Deadline t) { ticks.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  void rearm() {
    Deadline t = value();
    timer.expires_at(t == kNoDeadline ? farFuture() : t);  // cancels a pending wait
    if (waiting && t != kNoDeadline) cancel.emit(asio::cancellation_type::total);
  }
  // Completes only when the deadline passes; ends quietly when the racing operation won.
  Task<void> wait() {
    co_await QuietCancellation();
    for (;;) {
      Deadline v = value();
      timer.expires_at(v == kNoDeadline ? farFuture() : v);
      (void)co_await timer.async_wait(use_result);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
      if (passed()) co_return;
      // re-armed by a setter, or woken early: loop and wait for the current value
    }
  }
};

template <typename Socket>
struct SocketImpl {
  SocketImpl(Socket&& s, ConnExecutor ex) : ex(ex), socket(std::move(s)), rd(ex), wr(ex) {}
  // The connection's executor: its io thread's (a runtime's io_context, one thread), or a strand
  // when the socket was made on an executor of no runtime. Every step on the socket runs here.
  ConnExecutor ex;
  Socket socket;
  DeadlineSlot rd, wr;
  std::atomic<bool> closed{false};
  bool raw_nonblocking = false;  // executor only: descriptor switched to O_NONBLOCK for RawIo
  // TryRawIo calls using the descriptor from other threads; while any runs, closing is deferred so
  // the descriptor cannot be closed (and reused) under it.
  std::atomic<int> raw_leases{0};
  bool close_deferred = false;  // executor only

  void closeOnIo() {
    error_code ignored;
    rd.timer.cancel();
    wr.timer.cancel();
    if (raw_leases.load() > 0) {
      close_deferred = true;  // the last lease closes; pending operations end now
      socket.cancel(ignored);
      return;
    }
    close_deferred = false;
    socket.close(ignored);
  }
};

Error closedOr(const std::atomic<bool>& closed, const error_code& ec) {
  if (closed.load()) return errors::NetClosed();
  return FromErrorCode(ec);
}

// Awaits op on the connection's executor from a coroutine of another one. A cancellation is
// an event: one that reached the awaiter while it was not suspended in a cancellable wait (it
// was running, or resuming from a hop or a completed hand-off) is only recorded in its state,
// and the task AwaitOn starts over there begins with a fresh state. The operation would then
// wait for ever on a peer that never answers (a handshake whose context ended between two of
// its reads), so the recorded cancellation ends the operation before the hop.
template <typename T>
Task<Result<T>> hopToConnIo(const ConnExecutor& ex, Task<Result<T>> op) {
  co_await QuietCancellation();
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(errors::Canceled());
  co_return co_await AwaitOn(ex, std::move(op));
}

// Runs op on the connection's executor and gives its result to the caller's coroutine: in
// place when the caller's own executor is it (a coroutine of the connection's io thread), else
// through hopToConnIo. A coroutine of another executor that was merely resumed from inside one
// of the connection's handlers runs on the same thread, but what op starts from there (its
// deadline timer wait, its parallel group) would complete on the caller's executor: it hops.
template <typename T>
Task<Result<T>> onConnIo(const ConnExecutor& ex, Task<Result<T>> op) {
  co_await QuietCancellation();
  const auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await std::move(op);
  co_return co_await hopToConnIo(ex, std::move(op));
}

// Whether the calling thread runs ex now (for assertions).
[[maybe_unused]] bool runningIn(const ConnExecutor& ex) {
  if (const auto* s = ex.target<Strand>()) return s->running_in_this_thread();
  if (const auto* e = ex.target<asio::io_context::executor_type>()) return e->running_in_this_thread();
  return true;
}

// Whether a socket's executor is one a connection lives on as it is: an io thread of a runtime,
// or a strand.
bool isConnExecutor(const asio::any_io_executor& ex) {
  if (ex.target<Strand>()) return true;
  Runtime* rt = Runtime::Of(ex);
  return rt && &asio::query(ex, asio::execution::context) != &rt->io();
}

// A new connection's socket and executor. A socket made on a connection executor
// (NewConnExecutor) keeps it, and its registration with the reactor; any other socket moves
// onto NewConnExecutor of its executor, which takes the descriptor out of one reactor and puts
// it in another. local is the socket's local address, as read by the caller (localErr when that
// failed): a descriptor without one is no usable socket and is closed, never leaked; the
// connection then starts closed.
template <typename Socket>
std::pair<Socket, ConnExecutor> onConnExecutor(Socket&& s, const typename Socket::endpoint_type& local,
                                               const error_code& localErr) {
  error_code ec;
  if (s.is_open() && localErr) s.close(ec);
  if (isConnExecutor(s.get_executor())) {
    ConnExecutor ex = s.get_executor();  // copied before the socket (and its executor) moves
    return {std::move(s), ex};
  }
  ConnExecutor ex = NewConnExecutor(s.get_executor());
  Socket out(ex);
  if (!s.is_open()) return {std::move(out), ex};
  int fd = s.release(ec);
  if (ec) {
    s.close(ec);
    return {std::move(out), ex};
  }
  out.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);
  return {std::move(out), ex};
}

// One round of a single-step operation raced against the direction's deadline (see runStep):
// the operation's completion tuple, the error that ended the round, or nothing when the
// deadline moved while racing and the operation is to start again. A coroutine of its own, so
// that the frame of an operation waiting without a deadline (every idle connection's read)
// does not carry the race's state.
template <typename Impl, typename Step, typename Tuple>
Task<Result<std::optional<Tuple>>> raceDeadline(Impl& impl, DeadlineSlot& dl, Step& step,
                                                const asio::cancellation_state& cs) {
  // Both outcomes are looked at, not only the first: a step that completed while the deadline
  // fired keeps what it moved (a `||` would drop the loser's result, and bytes already read
  // would be lost).
  auto ex = co_await asio::this_coro::executor;
  auto [order, t, waitFault] =
      co_await asio::experimental::make_parallel_group(
          step(asio::as_tuple(asio::deferred)), asio::co_spawn(ex, dl.wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)waitFault;
  if (std::get<0>(t) != asio::error::operation_aborted) co_return std::optional<Tuple>(std::move(t));
  if (impl.closed) co_return std::unexpected(errors::NetClosed());
  if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(errors::Canceled());
  if (order[0] == 1 && dl.passed()) co_return std::unexpected(errors::DeadlineExceeded());
  co_return std::optional<Tuple>();
}

// Runs one single-step socket operation (it transfers nothing when cancelled) on the
// connection's executor, under the direction's deadline and the awaiting coroutine's
// cancellation. step(token) starts
// the operation with the given completion token; it is started again when a deadline set while
// it waits cancels it. Gives the operation's completion tuple, or the error that ended it
// first: errors::NetClosed(), errors::DeadlineExceeded() or errors::Canceled(). An operation
// that completed is never turned into an error, so no transferred byte goes unreported.
template <typename Impl, typename Step,
          typename Tuple = typename decltype(std::declval<Step&>()(use_result))::value_type>
Task<Result<Tuple>> runStep(Impl& impl, DeadlineSlot& dl, Step step) {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (impl.closed) co_return std::unexpected(errors::NetClosed());
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(errors::Canceled());
    if (dl.passed()) co_return std::unexpected(errors::DeadlineExceeded());
    if (dl.value() == kNoDeadline) {
      dl.waiting = true;
      // The awaiter's cancellation arrives on the connection's executor (the co_spawn that
      // brought the operation here dispatches it there), so the signal is only ever touched
      // there.
      auto awaiterSlot = cs.slot();  // unconnected when nobody can cancel the awaiter
      if (awaiterSlot.is_connected()) awaiterSlot.assign([&dl](asio::cancellation_type t) { dl.cancel.emit(t); });
      Tuple t = co_await step(asio::bind_cancellation_slot(dl.cancel.slot(), use_result));
      if (awaiterSlot.is_connected()) awaiterSlot.clear();
      dl.waiting = false;
      if (std::get<0>(t) == asio::error::operation_aborted) {
        if (impl.closed) co_return std::unexpected(errors::NetClosed());
        if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(errors::Canceled());
        continue;  // a deadline was set: start again under it
      }
      co_return t;
    }
    auto raced = co_await raceDeadline<Impl, Step, Tuple>(impl, dl, step, cs);
    if (!raced) co_return std::unexpected(raced.error());
    if (*raced) co_return std::move(**raced);
    // the deadline moved while racing: start again under the current one
  }
}

// The size-giving form: a read or write step's count, or its error.
template <typename Impl, typename Step>
Task<Result<size_t>> withDeadline(Impl& impl, DeadlineSlot& dl, Step step) {
  auto t = co_await runStep(impl, dl, std::move(step));
  if (!t) co_return std::unexpected(t.error());
  auto [ec, n] = *t;
  if (ec) co_return std::unexpected(closedOr(impl.closed, ec));
  co_return n;
}

// The body of RawIo, on the connection's executor: call io, and on EAGAIN wait for readiness
// (raced against the direction's deadline) and call again.
template <typename Impl>
Task<Result<size_t>> rawIoOnIo(std::shared_ptr<Impl> impl, WaitFor dir, bool wait_first, const RawIoFn& io) {
  co_await QuietCancellation();
  if (impl->closed) co_return std::unexpected(errors::NetClosed());
  DeadlineSlot& dl = dir == WaitFor::Read ? impl->rd : impl->wr;
  if (!impl->raw_nonblocking) {
    error_code ec;
    impl->socket.native_non_blocking(true, ec);
    if (ec) co_return std::unexpected(closedOr(impl->closed, ec));
    impl->raw_nonblocking = true;
  }
  auto waitType = dir == WaitFor::Read ? Impl::socket_type::wait_read : Impl::socket_type::wait_write;
  bool wait = wait_first;
  for (;;) {
    if (impl->closed) co_return std::unexpected(errors::NetClosed());
    if (dl.passed()) co_return std::unexpected(errors::DeadlineExceeded());
    if (wait) {
      auto& sock = impl->socket;
      auto t = co_await runStep(*impl, dl, [&sock, waitType](auto token) { return sock.async_wait(waitType, token); });
      if (!t) co_return std::unexpected(t.error());
      if (auto [ec] = *t; ec) co_return std::unexpected(closedOr(impl->closed, ec));
      if (impl->closed) co_return std::unexpected(errors::NetClosed());
    }
    long n = io(impl->socket.native_handle());
    if (n >= 0) co_return size_t(n);
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      wait = true;
      continue;
    }
    if (err == EINTR) continue;
    co_return std::unexpected(closedOr(impl->closed, error_code(err, boost::system::system_category())));
  }
}

}  // namespace

// Read batching (EnableReadBatching): the connection's executor only, made on first use.
struct ReadBatch {
  explicit ReadBatch(const ConnExecutor& ex) : timer(ex) {}
  asio::steady_timer timer;  // a batched wait's bound
  bool raised = false;       // SO_RCVLOWAT is above 1 (a batched wait is under way)
  bool fired = false;        // the bound ended the last batched wait
  uint32_t wait_id = 0;      // which wait the armed bound belongs to
  size_t mark = TcpConn::kReadBatchBytes;
  uint64_t since = 0;        // read_total when the stream last paused
};

struct TcpConn::Impl : SocketImpl<asio::ip::tcp::socket> {
  using SocketImpl::SocketImpl;
  using socket_type = asio::ip::tcp::socket;
  std::atomic<bool> batching{false};
  std::atomic<bool> streaming{false};   // batched: reads go to the executor, which may wait
  std::atomic<uint64_t> read_total{0};  // bytes read while batching
  std::unique_ptr<ReadBatch> batch;
  // Sets the socket's low-water mark; the kernel signals a reader already waiting at once when
  // what is queued meets the new mark.
  void setLowWater(int bytes) {
    if (socket.is_open()) (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
  }
};

struct UdpConn::Impl : SocketImpl<asio::ip::udp::socket> {
  using SocketImpl::SocketImpl;
  using socket_type = asio::ip::udp::socket;
  bool v6 = false;  // an IPv6 socket, which reaches IPv4 peers through mapped addresses
};

namespace {
// One non-blocking system call on the descriptor from the caller's thread, under a descriptor
// lease that defers a concurrent Close (see TcpConn::TryRawIo). Gives the count, nothing when
// the call would wait, or the error.
template <typename Impl>
Result<std::optional<size_t>> tryUnderLease(const std::shared_ptr<Impl>& impl, const RawIoFn& io) {
  impl->raw_leases.fetch_add(1);
  auto release = [&impl] {
    if (impl->raw_leases.fetch_sub(1) == 1 && impl->closed.load()) {
      asio::dispatch(impl->ex, [impl] {
        if (impl->close_deferred && impl->raw_leases.load() == 0) impl->closeOnIo();
      });
    }
  };
  if (impl->closed.load()) {
    release();
    return std::unexpected(errors::NetClosed());
  }
  long n = io(impl->socket.native_handle());
  int err = errno;
  release();
  if (n >= 0) return std::optional<size_t>(size_t(n));
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return std::optional<size_t>();
  return std::unexpected(FromErrorCode(error_code(err, boost::system::system_category())));
}

Addr udpFrom(const asio::ip::udp::endpoint& from) {
  AddrPort ap = AddrPort::FromAsio(from);
  return Addr::Udp(AddrPort(ap.Addr().Unmap(), ap.Port()));
}
}  // namespace

asio::any_io_executor NewConnExecutor(const asio::any_io_executor& ex) {
  asio::any_io_executor io = ex;
  if (const auto* outer = ex.target<Strand>()) io = outer->get_inner_executor();
  if (Runtime* rt = Runtime::Of(io)) {
    auto& ctx = asio::query(io, asio::execution::context);
    if (&ctx == &rt->io()) return rt->ConnIo();
    // One of its io threads, as its plain executor: the one a connection's tasks compare with.
    return static_cast<asio::io_context&>(ctx).get_executor();
  }
  return asio::make_strand(io);
}

// ---- TcpConn ----

TcpConn::TcpConn(asio::ip::tcp::socket&& socket) {
  error_code localErr, ec;
  auto le = socket.local_endpoint(localErr);
  auto re = socket.remote_endpoint(ec);
  local_ = Addr::Tcp(AddrPort::FromAsio(le));
  remote_ = Addr::Tcp(AddrPort::FromAsio(re));
  auto [s, ex] = onConnExecutor(std::move(socket), le, localErr);
  impl_ = std::make_shared<Impl>(std::move(s), ex);
  if (!impl_->socket.is_open()) {
    impl_->closed = true;
  } else {
    // Non-blocking from the start (no operation can run yet), so TryRawIo may be used at once,
    // without a first trip to the connection's executor through RawIo.
    error_code nbec;
    impl_->socket.native_non_blocking(true, nbec);
    if (nbec) {
      // Only a descriptor that is not a socket refuses: the connection starts closed.
      impl_->socket.close(nbec);
      impl_->closed = true;
    } else {
      impl_->raw_nonblocking = true;
    }
  }
}

TcpConn::~TcpConn() {
  if (!impl_) return;
  impl_->closed = true;
  asio::dispatch(impl_->ex, [impl = impl_] { impl->closeOnIo(); });
}

namespace {
// Reads and writes try the socket once, at once, from the caller's thread (under a descriptor
// lease, so a concurrent Close cannot close the descriptor under them): a busy connection then
// costs one system call per operation and no trip to its executor. Only an operation that would
// wait goes to the connection's executor, where the wait honours deadlines, Close and
// cancellation.
enum class Quick { Done, Wait, Failed };

Task<Result<size_t>> readOnIo(std::shared_ptr<TcpConn::Impl> impl, std::span<std::byte> buf);
Task<Result<size_t>> writeOnIo(std::shared_ptr<TcpConn::Impl> impl, std::span<const std::byte> buf);
}  // namespace

Task<Result<size_t>> TcpConn::Read(std::span<std::byte> buf) {
  co_await QuietCancellation();
  auto impl = impl_;
  if (impl->rd.passed()) co_return std::unexpected(errors::DeadlineExceeded());
  auto ex = co_await asio::this_coro::executor;
  // A batched stream's reads run on the executor, where the batch state lives: a quick read
  // would take every segment as it comes.
  if (!impl->streaming.load(std::memory_order_relaxed)) {
    auto quick = TryRawIo([buf](int fd) -> long { return ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT); });
    if (!quick) co_return std::unexpected(quick.error());
    if (*quick) {
      if (**quick == 0 && !buf.empty()) co_return std::unexpected(errors::EOF_());
      if (impl->batching.load(std::memory_order_relaxed)) impl->read_total.fetch_add(**quick, std::memory_order_relaxed);
      co_return **quick;
    }
  }
  if (ex == impl->ex) co_return co_await readOnIo(impl, buf);
  co_return co_await hopToConnIo(impl->ex, readOnIo(impl, buf));
}

Task<Result<size_t>> TcpConn::Write(std::span<const std::byte> buf) {
  co_await QuietCancellation();
  auto impl = impl_;
  if (impl->wr.passed()) co_return std::unexpected(errors::DeadlineExceeded());
  size_t done = 0;
  if (!buf.empty()) {
    auto quick = TryRawIo([buf](int fd) -> long {
      return ::send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    if (!quick) co_return std::unexpected(quick.error());
    if (*quick) done = **quick;
    if (done == buf.size()) co_return done;
  }
  auto ex = co_await asio::this_coro::executor;
  Result<size_t> rest = 0;
  if (ex == impl->ex) {
    rest = co_await writeOnIo(impl, buf.subspan(done));
  } else {
    rest = co_await hopToConnIo(impl->ex, writeOnIo(impl, buf.subspan(done)));
  }
  // A write cut short says how much of buf went out before it failed, for the traffic counters.
  if (!rest) co_return std::unexpected(errors::WithMoved(rest.error(), done + errors::MovedBefore(rest.error())));
  co_return done + *rest;
}

namespace {
// A read with batching: once kReadBatchStream bytes came without a pause (streaming), a read that
// finds less than a batch queued waits, with the socket's low-water mark at the batch, until the
// kernel has that much (it then wakes the reader once, not for every segment) or until
// kReadBatchWait has passed: the bound lowers the mark to 1 and the kernel hands over what is
// there. The next batch follows the stream's pace (NextReadBatch); a stream too slow for the
// smallest batch counts as paused.
Task<Result<size_t>> batchedRead(std::shared_ptr<TcpConn::Impl> impl, std::span<std::byte> buf) {
  ReadBatch& b = *impl->batch;
  auto& sock = impl->socket;
  const size_t want = std::min(b.mark, buf.size());
  int queued = 0;
  if (impl->streaming.load(std::memory_order_relaxed) && ::ioctl(sock.native_handle(), FIONREAD, &queued) == 0 &&
      size_t(queued) < want) {
    impl->setLowWater(int(want));
    b.raised = true;
    b.timer.expires_after(TcpConn::kReadBatchWait);
    // A bound that fired as the wait ended may run after the next wait began: it is not that
    // wait's.
    b.timer.async_wait([w = std::weak_ptr<TcpConn::Impl>(impl), id = ++b.wait_id](error_code ec) {
      auto i = w.lock();
      if (ec || !i || i->closed || !i->batch->raised || i->batch->wait_id != id) return;
      i->setLowWater(1);
      i->batch->raised = false;
      i->batch->fired = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto t = co_await runStep(*impl, impl->rd, [&sock](auto token) { return sock.async_wait(sock.wait_read, token); });
    const auto waited = std::chrono::steady_clock::now() - t0;
    b.timer.cancel();
    if (b.raised) impl->setLowWater(1);  // other waits on the socket keep the usual mark
    b.raised = false;
    if (!t) co_return std::unexpected(t.error());
    const bool fired = std::exchange(b.fired, false);
    // Too slow even for the smallest batch: the stream counts as paused.
    if (fired && b.mark <= TcpConn::kReadBatchMin) b.since = impl->read_total.load(std::memory_order_relaxed);
    b.mark = TcpConn::NextReadBatch(b.mark, fired, waited);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto n = co_await withDeadline(*impl, impl->rd, [&sock, buf](auto token) {
    return sock.async_read_some(asio::buffer(buf.data(), buf.size()), token);
  });
  if (std::chrono::steady_clock::now() - t0 >= TcpConn::kReadBatchWait) {
    b.since = impl->read_total.load(std::memory_order_relaxed);  // a pause
  }
  if (n) impl->read_total.fetch_add(*n, std::memory_order_relaxed);
  impl->streaming.store(impl->read_total.load(std::memory_order_relaxed) - b.since >= TcpConn::kReadBatchStream,
                        std::memory_order_relaxed);
  co_return n;
}

Task<Result<size_t>> readOnIo(std::shared_ptr<TcpConn::Impl> impl, std::span<std::byte> buf) {
  if (impl->batch) co_return co_await batchedRead(std::move(impl), buf);
  auto& sock = impl->socket;
  co_return co_await withDeadline(*impl, impl->rd, [&sock, buf](auto token) {
    return sock.async_read_some(asio::buffer(buf.data(), buf.size()), token);
  });
}

Task<Result<size_t>> writeOnIo(std::shared_ptr<TcpConn::Impl> impl, std::span<const std::byte> buf) {
  // One write_some at a time, so a deadline set mid-way restarts only the step that waits.
  auto& sock = impl->socket;
  size_t done = 0;
  do {
    const auto rest = buf.subspan(done);
    auto n = co_await withDeadline(*impl, impl->wr, [&sock, rest](auto token) {
      return sock.async_write_some(asio::buffer(rest.data(), rest.size()), token);
    });
    if (!n) co_return std::unexpected(errors::WithMoved(n.error(), done));
    done += *n;
  } while (done < buf.size());
  co_return done;
}
}  // namespace

Result<void> TcpConn::Close() {
  if (impl_->closed.exchange(true)) return {};
  asio::dispatch(impl_->ex, [impl = impl_] { impl->closeOnIo(); });
  return {};
}

Result<void> TcpConn::SetDeadline(Deadline t) {
  impl_->rd.store(t);
  impl_->wr.store(t);
  asio::dispatch(impl_->ex, [impl = impl_] {
    impl->rd.rearm();
    impl->wr.rearm();
  });
  return {};
}

Result<void> TcpConn::SetReadDeadline(Deadline t) {
  impl_->rd.store(t);
  asio::dispatch(impl_->ex, [impl = impl_] { impl->rd.rearm(); });
  return {};
}

Result<void> TcpConn::SetWriteDeadline(Deadline t) {
  impl_->wr.store(t);
  asio::dispatch(impl_->ex, [impl = impl_] { impl->wr.rearm(); });
  return {};
}

asio::any_io_executor TcpConn::GetExecutor() const { return impl_->ex; }

asio::ip::tcp::socket* TcpConn::RawTcpSocket() { return &impl_->socket; }

size_t TcpConn::NextReadBatch(size_t batch, bool bound_ended, std::chrono::steady_clock::duration waited) {
  if (bound_ended) return std::max(batch / 2, kReadBatchMin);
  if (waited < kReadBatchWait / 2) return std::min(batch * 2, kReadBatchBytes);
  return batch;
}

void TcpConn::EnableReadBatching() {
  if (impl_->batching.exchange(true)) return;
  asio::dispatch(impl_->ex, [impl = impl_] {
    if (!impl->batch) impl->batch = std::make_unique<ReadBatch>(impl->ex);
  });
}

int TcpConn::NativeHandle() const { return impl_->socket.native_handle(); }

Result<std::optional<size_t>> TcpConn::TryRawIo(const RawIoFn& io) {
  auto& impl = *impl_;
  impl.raw_leases.fetch_add(1);
  auto release = [this] {
    if (impl_->raw_leases.fetch_sub(1) == 1 && impl_->closed.load()) {
      asio::dispatch(impl_->ex, [impl = impl_] {
        if (impl->close_deferred && impl->raw_leases.load() == 0) impl->closeOnIo();
      });
    }
  };
  if (impl.closed.load()) {
    release();
    return std::unexpected(errors::NetClosed());
  }
  long n = io(impl.socket.native_handle());
  int err = errno;
  release();
  if (n >= 0) return std::optional<size_t>(size_t(n));
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return std::optional<size_t>();
  return std::unexpected(FromErrorCode(error_code(err, boost::system::system_category())));
}

Task<Result<size_t>> TcpConn::RawIo(WaitFor dir, bool wait_first, const RawIoFn& io) {
  co_await QuietCancellation();
  auto impl = impl_;
  auto ex = co_await asio::this_coro::executor;
  if (ex == impl->ex) co_return co_await rawIoOnIo(impl, dir, wait_first, io);
  co_return co_await hopToConnIo(impl->ex, rawIoOnIo(impl, dir, wait_first, io));
}

bool TcpConn::IsOwnExecutor(const asio::any_io_executor& ex) const { return ex == impl_->ex; }

Task<Result<size_t>> TcpConn::RawIoInline(WaitFor dir, bool wait_first, const RawIoFn& io) {
  assert(runningIn(impl_->ex));
  return rawIoOnIo(impl_, dir, wait_first, io);
}

// shutdown(2) only changes the kernel socket's state, so it may run on any thread; the
// descriptor lease keeps a concurrent Close from closing (and the kernel from reusing) it.
namespace {
Result<void> shutdownUnderLease(TcpConn& c, int how) {
  auto r = c.TryRawIo([how](int fd) -> long { return ::shutdown(fd, how); });
  if (!r) {
    if (r.error().Is(errors::NetClosed())) return std::unexpected(r.error());
    return std::unexpected(r.error().wrap("shutdown"));
  }
  return {};
}
}  // namespace

Result<void> TcpConn::CloseWrite() { return shutdownUnderLease(*this, SHUT_WR); }

Result<void> TcpConn::CloseRead() { return shutdownUnderLease(*this, SHUT_RD); }

// ---- UdpConn ----

UdpConn::UdpConn(asio::ip::udp::socket&& socket) {
  error_code localErr;
  auto le = socket.local_endpoint(localErr);
  local_ = Addr::Udp(AddrPort::FromAsio(le));
  auto [s, ex] = onConnExecutor(std::move(socket), le, localErr);
  impl_ = std::make_shared<Impl>(std::move(s), ex);
  if (!impl_->socket.is_open()) impl_->closed = true;
  impl_->v6 = impl_->socket.is_open() && le.protocol() == asio::ip::udp::v6();
}

UdpConn::~UdpConn() {
  if (!impl_) return;
  impl_->closed = true;
  asio::dispatch(impl_->ex, [impl = impl_] { impl->closeOnIo(); });
}

Task<Result<std::pair<size_t, Addr>>> UdpConn::ReadFrom(std::span<std::byte> buf) {
  co_await QuietCancellation();
  auto impl = impl_;
  using R = std::pair<size_t, Addr>;
  // A datagram already waiting is taken from the caller's thread: one system call, no hop.
  if (impl->rd.passed()) co_return std::unexpected(errors::DeadlineExceeded());
  asio::ip::udp::endpoint quickFrom;
  auto quick = tryUnderLease(impl, [buf, &quickFrom](int fd) -> long {
    socklen_t len = socklen_t(quickFrom.capacity());
    long n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, quickFrom.data(), &len);
    if (n >= 0) quickFrom.resize(len);
    return n;
  });
  if (!quick) co_return std::unexpected(quick.error());
  if (*quick) co_return R{**quick, udpFrom(quickFrom)};
  co_return co_await onConnIo<R>(impl->ex, [](std::shared_ptr<Impl> impl, std::span<std::byte> buf) -> Task<Result<R>> {
    auto& sock = impl->socket;
    asio::ip::udp::endpoint from;
    auto n = co_await withDeadline(*impl, impl->rd, [&sock, buf, &from](auto token) {
      return sock.async_receive_from(asio::buffer(buf.data(), buf.size()), from, token);
    });
    if (!n) co_return std::unexpected(n.error());
    AddrPort ap = AddrPort::FromAsio(from);
    co_return R{*n, Addr::Udp(AddrPort(ap.Addr().Unmap(), ap.Port()))};
  }(impl, buf));
}

Task<Result<size_t>> UdpConn::WriteTo(std::span<const std::byte> buf, const Addr& to) {
  co_await QuietCancellation();
  if (!to.IsIp()) co_return Fail("udp: destination is not an IP address: " + to.String());
  auto impl = impl_;
  auto ep = to.ToAddrPort().ToUdp();
  // Sent from the caller's thread when the socket takes it at once; only a full send buffer
  // waits on the connection's executor.
  if (impl->wr.passed()) co_return std::unexpected(errors::DeadlineExceeded());
  {
    auto quickTo = ep;
    if (impl->v6 && quickTo.address().is_v4()) {
      quickTo = asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, quickTo.address().to_v4()),
                                        quickTo.port());
    }
    auto quick = tryUnderLease(impl, [buf, &quickTo](int fd) -> long {
      return ::sendto(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL, quickTo.data(), quickTo.size());
    });
    if (!quick) co_return std::unexpected(quick.error());
    if (*quick) co_return **quick;
  }
  co_return co_await onConnIo<size_t>(impl->ex, [](std::shared_ptr<Impl> impl, std::span<const std::byte> buf, asio::ip::udp::endpoint ep) -> Task<Result<size_t>> {
    if (impl->closed) co_return std::unexpected(errors::NetClosed());
    // A dual-stack socket reaches IPv4 peers through mapped addresses.
    if (impl->socket.local_endpoint().protocol() == asio::ip::udp::v6() && ep.address().is_v4()) {
      ep = asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port());
    }
    auto& sock = impl->socket;
    co_return co_await withDeadline(*impl, impl->wr, [&sock, buf, &ep](auto token) {
      return sock.async_send_to(asio::buffer(buf.data(), buf.size()), ep, token);
    });
  }(impl, buf, ep));
}

Result<void> UdpConn::Close() {
  if (impl_->closed.exchange(true)) return {};
  asio::dispatch(impl_->ex, [impl = impl_] { impl->closeOnIo(); });
  return {};
}

Result<void> UdpConn::SetDeadline(Deadline t) {
  impl_->rd.store(t);
  impl_->wr.store(t);
  asio::dispatch(impl_->ex, [impl = impl_] {
    impl->rd.rearm();
    impl->wr.rearm();
  });
  return {};
}

Result<void> UdpConn::SetReadDeadline(Deadline t) {
  impl_->rd.store(t);
  asio::dispatch(impl_->ex, [impl = impl_] { impl->rd.rearm(); });
  return {};
}

Result<void> UdpConn::SetWriteDeadline(Deadline t) {
  impl_->wr.store(t);
  asio::dispatch(impl_->ex, [impl = impl_] { impl->wr.rearm(); });
  return {};
}

asio::any_io_executor UdpConn::GetExecutor() const { return impl_->ex; }

asio::ip::udp::socket* UdpConn::RawUdpSocket() { return &impl_->socket; }

int UdpConn::NativeHandle() const { return impl_->socket.native_handle(); }

Result<std::optional<size_t>> UdpConn::TryRawIo(const RawIoFn& io) { return tryUnderLease(impl_, io); }

Task<Result<size_t>> UdpConn::RawIo(WaitFor dir, bool wait_first, const RawIoFn& io) {
  auto impl = impl_;
  co_return co_await onConnIo<size_t>(impl->ex, rawIoOnIo(impl, dir, wait_first, io));
}

}  // namespace lunvo
