#include "transport/trusttunnel/client_tunnel.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>

#include <mutex>

#include "common/net/deadline/conn.h"
#include "common/net/deadline/pipe_deadline.h"

namespace lunvo::transport::trusttunnel {

struct TunnelState : std::enable_shared_from_this<TunnelState> {
  explicit TunnelState(const asio::any_io_executor& ex) : ex(ex), opened(ex), created(ex) {}
  asio::any_io_executor ex;
  std::mutex mu;
  ConnectStreamPtr stream;         // guarded by mu: set once the request is open
  Error err;                       // guarded by mu: why the tunnel could not be made
  Error closeErr;                  // guarded by mu: set by Close (or the deadline)
  bool writeClosed = false;        // guarded by mu: CloseWrite came before the request was open
  Context::CancelFunc cancel;      // guarded by mu
  common::httputils::NetAddr addrs;  // guarded by mu
  std::shared_ptr<asio::steady_timer> deadline;  // guarded by mu
  std::shared_ptr<std::atomic<int64_t>> count;
  std::atomic<bool> counted{false};
  common::net::deadline::Event opened;   // the request is open, or the tunnel failed
  common::net::deadline::Event created;  // the answer came, or the tunnel failed

  // The first failure wins; a stream opened afterwards is abandoned.
  void fail(Error e) {
    ConnectStreamPtr s;
    {
      std::lock_guard lk(mu);
      if (!err && !created.IsSet()) err = std::move(e);
      s = stream;
    }
    if (s) s->Reset();
    opened.Set();
    created.Set();
  }

  // False when the tunnel was closed or failed meanwhile.
  bool publish(const ConnectStreamPtr& s) {
    bool closeWrite;
    {
      std::lock_guard lk(mu);
      if (err || closeErr) return false;
      stream = s;
      addrs.SetLocal(s->LocalAddr());
      addrs.SetRemote(s->RemoteAddr());
      closeWrite = writeClosed;
    }
    if (closeWrite) s->CloseWrite();
    opened.Set();
    return true;
  }

  void close(Error why) {
    ConnectStreamPtr s;
    Context::CancelFunc c;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lk(mu);
      if (closeErr) return;
      closeErr = why;
      if (!created.IsSet() && !err) err = errors::NetClosed();
      s = stream;
      c = std::move(cancel);
      t = std::move(deadline);
    }
    if (t) t->cancel();
    c();
    if (!counted.exchange(true) && count) count->fetch_sub(1);
    if (s) {
      // A stream whose response was read to its end finishes with our END_STREAM; any other is
      // abandoned, as closing an unread response body does.
      s->CloseWrite();
      if (!s->PeerEnded()) s->Reset();
    }
    opened.Set();
    created.Set();
  }

  // What a failed or refused operation reports: Close's reason once closed, else the tunnel's
  // failure, else the operation's own error.
  Error reason(const Error& own) {
    std::lock_guard lk(mu);
    if (closeErr) return closeErr;
    if (err) return err;
    return own;
  }
};

namespace {

Task<void> runRoundTrip(std::shared_ptr<TunnelState> st, CarrierPtr carrier, ConnectRequest req, Context ctx,
                        std::chrono::steady_clock::duration timeout, std::function<void()> onAnswered) {
  co_await QuietCancellation();
  // Until the answer the request runs under a timer; the tunnel itself lives under ctx.
  auto [answerCtx, stop] = Context::WithTimeout(ctx, timeout);
  auto opening = carrier->Open(answerCtx, std::move(req));
  auto s = co_await WithContext(answerCtx, std::move(opening));
  if (!s) {
    st->fail(s.error());
    co_return;
  }
  ConnectStreamPtr stream = std::move(*s);
  if (!st->publish(stream)) {
    stream->Reset();
    co_return;
  }
  auto answering = stream->Status();
  auto status = co_await WithContext(answerCtx, std::move(answering));
  stop();
  if (!status) {
    st->fail(status.error());
    co_return;
  }
  if (*status != 200) {
    st->fail(Error::New(fmt::format("unexpected status code: {}", *status)));
    co_return;
  }
  if (onAnswered) onAnswered();
  st->created.Set();
}

}  // namespace

NetConnPtr ClientTunnel::Start(CarrierPtr carrier, ConnectRequest req, Context ctx, Context::CancelFunc cancel,
                               std::shared_ptr<std::atomic<int64_t>> count, std::chrono::steady_clock::duration answerTimeout,
                               std::function<void()> onAnswered) {
  auto ex = DefaultRuntime().ConnIo();
  auto st = std::make_shared<TunnelState>(ex);
  st->cancel = std::move(cancel);
  st->count = std::move(count);
  st->count->fetch_add(1);
  asio::co_spawn(ex, runRoundTrip(st, std::move(carrier), std::move(req), std::move(ctx), answerTimeout,
                                  std::move(onAnswered)),
                 logOnError);
  // Read deadlines as every engine connection has them: a passed one fails the waiting read,
  // which moves nothing, and the tunnel stays usable (the dispatcher cuts its peek at the client's
  // first bytes that way).
  return common::net::deadline::NewConn(std::make_unique<ClientTunnel>(std::move(st)));
}

ClientTunnel::~ClientTunnel() { (void)Close(); }

Task<Result<size_t>> ClientTunnel::Read(std::span<std::byte> b) {
  co_await st_->created.Wait();
  ConnectStreamPtr s;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closeErr) co_return std::unexpected(st_->closeErr);
    if (st_->err) co_return std::unexpected(st_->err);
    if (!st_->created.IsSet()) co_return std::unexpected(errors::Canceled());  // this wait was cancelled
    s = st_->stream;
  }
  auto n = co_await s->Read(b);
  if (!n && !n.error().Is(errors::EOF_()) && !n.error().Is(errors::Canceled())) co_return std::unexpected(st_->reason(n.error()));
  co_return n;
}

Task<Result<size_t>> ClientTunnel::Write(std::span<const std::byte> b) {
  co_await st_->opened.Wait();
  ConnectStreamPtr s;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closeErr) co_return std::unexpected(st_->closeErr);
    if (st_->err) co_return std::unexpected(st_->err);
    if (!st_->opened.IsSet()) co_return std::unexpected(errors::Canceled());
    s = st_->stream;
  }
  auto n = co_await s->Write(b);
  if (!n && !n.error().Is(errors::Canceled())) co_return std::unexpected(st_->reason(n.error()));
  co_return n;
}

Result<void> ClientTunnel::CloseWrite() {
  ConnectStreamPtr s;
  {
    std::lock_guard lk(st_->mu);
    st_->writeClosed = true;
    s = st_->stream;
  }
  if (s) s->CloseWrite();
  return {};
}

Result<void> ClientTunnel::Close() {
  st_->close(errors::NetClosed());
  return {};
}

Addr ClientTunnel::LocalAddr() const {
  std::lock_guard lk(st_->mu);
  return st_->addrs.LocalAddr();
}

Addr ClientTunnel::RemoteAddr() const {
  std::lock_guard lk(st_->mu);
  return st_->addrs.RemoteAddr();
}

Result<void> ClientTunnel::SetDeadline(Deadline t) {
  std::lock_guard lk(st_->mu);
  if (st_->closeErr) return {};
  if (st_->deadline) st_->deadline->cancel();
  st_->deadline.reset();
  if (t == kNoDeadline) return {};
  auto timer = std::make_shared<asio::steady_timer>(st_->ex, t);
  st_->deadline = timer;
  std::weak_ptr<TunnelState> weak = st_;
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

asio::any_io_executor ClientTunnel::GetExecutor() const { return st_->ex; }

}  // namespace lunvo::transport::trusttunnel
