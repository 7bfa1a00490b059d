#pragma once
// A NetConn as an Asio stream (AsyncReadStream and AsyncWriteStream), so that Beast's HTTP/1
// reader and writer work over the engine's TLS connection. Each async_read_some and
// async_write_some runs the connection's Read or Write as a coroutine on the connection's
// executor and completes the handler on the handler's executor, never inside the initiating
// call. The peer's clean end is asio::error::eof (Beast's end_of_stream); a cancellation through
// the handler's cancellation slot cancels the operation and ends it with operation_aborted.

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/base/async.h"
#include "common/base/netconn.h"

namespace lunvo::hub::route {

// The error code a failed Read or Write of a NetConn stands for, as Asio's callers test it.
inline error_code StreamErrorCode(const Error& e) {
  if (e.Is(errors::EOF_())) return asio::error::eof;
  if (e.Is(errors::Canceled())) return asio::error::operation_aborted;
  if (e.Timeout()) return asio::error::timed_out;
  if (auto c = e.Code()) return c;
  return asio::error::connection_aborted;
}

class NetConnStream {
public:
  using executor_type = asio::any_io_executor;
  using Outcome = std::pair<error_code, size_t>;

  explicit NetConnStream(std::shared_ptr<NetConn> conn) : conn_(std::move(conn)), ex_(conn_->GetExecutor()) {}

  executor_type get_executor() const noexcept { return ex_; }
  NetConn& Conn() const { return *conn_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    // One buffer per read: the connection's Read fills one span.
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      b = asio::mutable_buffer(*it);
      if (b.size() > 0) break;
    }
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [](auto handler, std::shared_ptr<NetConn> conn, executor_type ex, asio::mutable_buffer b) {
          launch(ex, readOp(std::move(conn), b), std::move(handler));
        },
        token, conn_, ex_, b);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    // A single buffer goes out as it is; several (Beast's head and body) are joined, up to
    // kGather bytes, so that they leave in one write (one TLS record) instead of one each.
    asio::const_buffer first;
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (count++ == 0) first = b;
    }
    std::vector<std::byte> joined;
    if (count > 1) {
      joined.resize(std::min(asio::buffer_size(bufs), kGather));
      joined.resize(asio::buffer_copy(asio::buffer(joined), bufs));
      first = asio::buffer(joined);
    }
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [](auto handler, std::shared_ptr<NetConn> conn, executor_type ex, asio::const_buffer b,
           std::vector<std::byte> joined) {
          launch(ex, writeOp(std::move(conn), b, std::move(joined)), std::move(handler));
        },
        token, conn_, ex_, first, std::move(joined));
  }

private:
  static constexpr size_t kGather = 64 * 1024;

  // A spawned coroutine passes on only terminal cancellations by default; the caller's slot
  // may emit any type.
  static auto acceptEveryCancellation() {
    return asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  }

  static Task<Outcome> readOp(std::shared_ptr<NetConn> conn, asio::mutable_buffer b) {
    co_await acceptEveryCancellation();
    co_await QuietCancellation();
    if (b.size() == 0) co_return Outcome{error_code{}, 0};
    auto r = co_await conn->Read(std::span(static_cast<std::byte*>(b.data()), b.size()));
    if (!r) co_return Outcome{StreamErrorCode(r.error()), 0};
    co_return Outcome{error_code{}, *r};
  }

  // joined owns the bytes b points into when the caller's buffers were joined.
  static Task<Outcome> writeOp(std::shared_ptr<NetConn> conn, asio::const_buffer b, std::vector<std::byte> /*joined*/) {
    co_await acceptEveryCancellation();
    co_await QuietCancellation();
    if (b.size() == 0) co_return Outcome{error_code{}, 0};
    auto r = co_await conn->Write(std::span(static_cast<const std::byte*>(b.data()), b.size()));
    if (!r) co_return Outcome{StreamErrorCode(r.error()), 0};
    co_return Outcome{error_code{}, *r};
  }

  template <class Handler>
  static void launch(const executor_type& ex, Task<Outcome> op, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler, ex));
    asio::co_spawn(ex, std::move(op),
                   asio::bind_cancellation_slot(
                       slot, [handler = std::move(handler), work = std::move(work)](std::exception_ptr e, Outcome r) mutable {
                         if (e) r = Outcome{asio::error::operation_aborted, 0};
                         auto to = work.get_executor();
                         work.reset();
                         asio::post(to, asio::append(std::move(handler), r.first, r.second));
                       }));
  }

  std::shared_ptr<NetConn> conn_;
  executor_type ex_;
};

}  // namespace lunvo::hub::route
