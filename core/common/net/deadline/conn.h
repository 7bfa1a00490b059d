#pragma once
// Working read deadlines for connections that cannot be relied on to honour one (tunnelled
// streams, protocol sessions). While a read deadline is set, the read runs on a background task
// and the caller waits for its result or the deadline; on a time-out the caller gets
// errors::DeadlineExceeded() at once and the background read's result is kept for the next read.
// Without a deadline a read goes straight to the inner connection.

#include <atomic>
#include <memory>

#include "common/base/netconn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/result_slot.h"

namespace lunvo::common::net::deadline {

class Conn final : public NetConn {
public:
  explicit Conn(NetConnPtr&& inner);
  ~Conn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override;
  Result<void> Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  // Passed to the inner connection: it does not touch the stored read deadline.
  Result<void> SetDeadline(Deadline t) override;
  Result<void> SetReadDeadline(Deadline t) override;
  Result<void> SetWriteDeadline(Deadline t) override;
  asio::any_io_executor GetExecutor() const override;

  NetConn* Upstream() const override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

  struct State;

private:
  std::shared_ptr<State> s_;  // shared with a background read that may outlive a call
};

// A Conn around conn.
inline NetConnPtr NewConn(NetConnPtr&& conn) { return std::make_unique<Conn>(std::move(conn)); }

}  // namespace lunvo::common::net::deadline
