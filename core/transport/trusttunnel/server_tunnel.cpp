/*
 * Adapts a request's body stream to a NetConn whose operations report why the tunnel ended. Reads,
 * writes, Close and the deadline timer meet in a shared State, where the first close reason is
 * kept and later ones are ignored.
 */
#include "transport/trusttunnel/server_tunnel.h"

namespace lunvo::transport::trusttunnel {

struct ServerTunnel::State {
  ConnectStreamPtr body;
  std::mutex mu;
  Error closed;                                  // guarded by mu
  std::shared_ptr<asio::steady_timer> deadline;  // guarded by mu

  void close(Error why) {
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = std::move(why);
      t = std::move(deadline);
    }
    // Cancelled outside mu, as are the body calls below, so none of them runs with the lock held.
    if (t) t->cancel();
    body->CloseWrite();
    // CloseWrite comes first to end the response; Reset then abandons only a request body the
    // client has not finished.
    if (!body->PeerEnded()) body->Reset();
  }
  Error closedErr() {
    std::lock_guard lk(mu);
    return closed;
  }
};

ServerTunnel::ServerTunnel(ConnectStreamPtr body, Addr local, Addr remote)
    : st_(std::make_shared<State>()), local_(std::move(local)), remote_(std::move(remote)), ex_(DefaultRuntime().ConnIo()) {
  st_->body = std::move(body);
}

ServerTunnel::~ServerTunnel() { (void)Close(); }

Task<Result<size_t>> ServerTunnel::Read(std::span<std::byte> b) {
  if (Error e = st_->closedErr()) co_return std::unexpected(e);
  auto n = co_await st_->body->Read(b);
  if (!n) {
    // A read cut off by a close reports the stored reason, such as DeadlineExceeded, in place of
    // the stream's own error.
    if (Error e = st_->closedErr()) co_return std::unexpected(e);
  }
  co_return n;
}

Task<Result<size_t>> ServerTunnel::Write(std::span<const std::byte> b) {
  if (Error e = st_->closedErr()) co_return std::unexpected(e);
  auto n = co_await st_->body->Write(b);
  if (!n) {
    if (Error e = st_->closedErr()) co_return std::unexpected(e);
  }
  co_return n;
}

Result<void> ServerTunnel::CloseWrite() {
  st_->body->CloseWrite();
  return {};
}

Result<void> ServerTunnel::Close() {
  st_->close(errors::NetClosed());
  return {};
}

Result<void> ServerTunnel::SetDeadline(Deadline t) {
  std::lock_guard lk(st_->mu);
  if (st_->closed) return {};
  if (st_->deadline) st_->deadline->cancel();
  st_->deadline.reset();
  if (t == kNoDeadline) return {};
  auto timer = std::make_shared<asio::steady_timer>(ex_, t);
  st_->deadline = timer;
  std::weak_ptr<State> weak = st_;
  // The raw pointer is only compared, never dereferenced, and the weak reference lets the State go
  // while a timer is pending.
  timer->async_wait([weak, t = timer.get()](const error_code& ec) {
    if (ec) return;
    auto st = weak.lock();
    if (!st) return;
    {
      // A timer replaced or removed after it fired (its handler already queued) closes nothing.
      std::lock_guard lk(st->mu);
      if (st->deadline.get() != t) return;
    }
    st->close(errors::DeadlineExceeded());
  });
  return {};
}

}  // namespace lunvo::transport::trusttunnel
