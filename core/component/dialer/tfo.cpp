/*
 * Defers a connect until the first Write, which moves the shared State from Idle to Connecting,
 * dials with its buffer as the first payload, and leaves it Connected or Failed for good. Reads
 * and other writes suspend in State::wait, then loop to look at the phase again under mu. Read and
 * Write hold their own reference to the State, so it survives the tfoConn while either is
 * suspended.
 */
#include "component/dialer/tfo.h"

#include <mutex>

#include <boost/asio/strand.hpp>

namespace lunvo::component::dialer {

namespace {
enum class Phase { Idle, Connecting, Connected, Failed };
}  // namespace

struct tfoConn::State {
  State(asio::any_io_executor ex, DialFn fn, std::chrono::nanoseconds limit)
      : ex(ex), dialFn(std::move(fn)), dialed(ex, 0) {
    std::tie(ctx, cancel) = Context::WithTimeout(Context::Background(), limit);
  }
  asio::any_io_executor ex;
  DialFn dialFn;
  Context ctx;
  Context::CancelFunc cancel;
  // Closed once the connect has an outcome: every waiter, present or later, wakes.
  Signal dialed;
  std::atomic<bool> closed{false};

  mutable std::mutex mu;
  Phase phase = Phase::Idle;  // guarded by mu
  NetConnPtr conn;            // guarded by mu; set once, never replaced
  Error dialErr;              // guarded by mu

  // Waits until the connect has an outcome or the context ends. The two waits complete on
  // whichever threads end them, so they are raced on a serial executor: the connection's own
  // when one thread runs it (an io thread's), else a strand of it.
  Task<void> wait() {
    // A strand is only worth making when several threads may run ex; the raced waits must never
    // complete concurrently.
    if (IsSerial(ex)) {
      co_await AwaitOn(ex, waitOnStrand(this));
    } else {
      co_await AwaitOn(asio::make_strand(ex), waitOnStrand(this));
    }
  }
  static Task<void> waitOnStrand(State* s) {
    using namespace asio::experimental::awaitable_operators;
    (void)co_await (s->dialed.async_receive(use_result) || s->ctx.Done());
  }
};

tfoConn::tfoConn(asio::any_io_executor ex, DialFn dialFn, std::chrono::nanoseconds limit)
    : s_(std::make_shared<State>(ex, std::move(dialFn), limit)) {}

tfoConn::~tfoConn() {
  s_->cancel();
  s_->dialed.close();
}

// The pointer stays usable after mu is released because conn is never replaced once set; it lives
// as long as the State.
NetConn* tfoConn::connected() const {
  std::lock_guard lk(s_->mu);
  return s_->phase == Phase::Connected ? s_->conn.get() : nullptr;
}

Task<Result<size_t>> tfoConn::Write(std::span<const std::byte> buf) {
  auto s = s_;
  for (;;) {
    if (s->closed) co_return Fail(errors::ClosedPipe());
    std::unique_lock lk(s->mu);
    switch (s->phase) {
      case Phase::Connected: {
        NetConn* c = s->conn.get();
        lk.unlock();
        co_return co_await c->Write(buf);
      }
      case Phase::Failed:
        co_return Fail(s->dialErr);
      case Phase::Connecting:
        lk.unlock();
        co_await s->wait();
        continue;
      case Phase::Idle:
        break;
    }
    // Claiming the phase before unlocking makes this the only dialling writer; mu must not be held
    // across the co_await.
    s->phase = Phase::Connecting;
    lk.unlock();
    auto r = co_await s->dialFn(s->ctx, buf);
    lk.lock();
    // Close may have run during the dial and found no conn to close, so the new connection is
    // closed here and the outcome becomes Failed.
    if (r && s->closed) {
      (void)(*r)->Close();
      r = Fail(errors::ClosedPipe());
    }
    if (!r) {
      s->phase = Phase::Failed;
      s->dialErr = r.error();
    } else {
      s->conn = std::move(*r);
      s->phase = Phase::Connected;
    }
    lk.unlock();
    // Signalled only after the phase is final, so a woken waiter does not find Connecting and wait
    // again.
    s->dialed.close();
    if (!r) co_return Fail(r.error());
    co_return buf.size();
  }
}

Task<Result<size_t>> tfoConn::Read(std::span<std::byte> buf) {
  auto s = s_;
  if (s->closed) co_return Fail(errors::ClosedPipe());
  for (;;) {
    std::unique_lock lk(s->mu);
    if (s->phase == Phase::Connected) {
      NetConn* c = s->conn.get();
      lk.unlock();
      co_return co_await c->Read(buf);
    }
    if (s->phase == Phase::Failed) co_return Fail(s->dialErr);
    lk.unlock();
    // With no outcome yet and the context ended by time-out, Close or destruction, waiting again
    // would return at once and loop forever.
    if (s->ctx.IsDone()) co_return Fail(errors::UnexpectedEOF());
    co_await s->wait();
  }
}

Result<void> tfoConn::Close() {
  // Set before taking mu: a dial finishing concurrently either sees closed and closes its
  // connection, or has already stored conn for the lines below to find.
  s_->closed = true;
  s_->cancel();
  s_->dialed.close();
  NetConn* c;
  {
    std::lock_guard lk(s_->mu);
    c = s_->conn.get();
  }
  if (c) return c->Close();
  return {};
}

Addr tfoConn::LocalAddr() const {
  if (auto* c = connected()) return c->LocalAddr();
  return Addr::Tcp(AddrPort());
}

Addr tfoConn::RemoteAddr() const {
  if (auto* c = connected()) return c->RemoteAddr();
  return Addr::Tcp(AddrPort());
}

// Before the connect this succeeds without keeping the deadline for the later connection.
Result<void> tfoConn::SetDeadline(Deadline t) {
  auto* c = connected();
  if (!c) return {};
  if (auto r = c->SetReadDeadline(t); !r) return r;
  return c->SetWriteDeadline(t);
}

Result<void> tfoConn::SetReadDeadline(Deadline t) {
  if (auto* c = connected()) return c->SetReadDeadline(t);
  return {};
}

Result<void> tfoConn::SetWriteDeadline(Deadline t) {
  if (auto* c = connected()) return c->SetWriteDeadline(t);
  return {};
}

asio::any_io_executor tfoConn::GetExecutor() const {
  if (auto* c = connected()) return c->GetExecutor();
  return s_->ex;
}

NetConnPtr dialTFO(asio::any_io_executor ex, const common::sockopt::SocketDialer& d, std::string network,
                   std::string address, std::chrono::nanoseconds limit) {
  // Captures d, network and address by value, since the dial runs after dialTFO has returned.
  auto fn = [d, network = std::move(network), address = std::move(address)](
                const Context& ctx, std::span<const std::byte> first) -> Task<Result<NetConnPtr>> {
    return d.DialTFO(ctx, network, address, first);
  };
  return std::make_unique<tfoConn>(ex, std::move(fn), limit);
}

}  // namespace lunvo::component::dialer
