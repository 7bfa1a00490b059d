#include "common/net/handle_context_listener.h"

#include <exception>
#include <mutex>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>

#include "common/net/deadline/pipe_deadline.h"

namespace lunvo::common::net {

namespace {

struct State {
  State(const Context& parent, NetListenerPtr&& l, ConnHandler h, std::function<void(const std::string&)> p)
      : listener(std::move(l)),
        conns(listener->GetExecutor(), 0),
        closing(std::make_shared<deadline::Event>(listener->GetExecutor())),
        handle(std::move(h)),
        panicLog(std::move(p)) {
    std::tie(ctx, cancel) = Context::WithCancel(parent);
  }
  NetListenerPtr listener;
  Context ctx;
  Context::CancelFunc cancel;
  // Unbuffered: a hand-over completes only when an Accept takes it. A connection still in a
  // hand-over when the queue closes is destroyed with it, which closes it.
  Channel<NetConnPtr> conns;
  // Set by Close. Closing the queue does not wake hand-overs already waiting on it, so each
  // hand-over also waits for this; a hand-over it cancels destroys its connection, closing it.
  deadline::EventPtr closing;
  ConnHandler handle;
  std::function<void(const std::string&)> panicLog;
  std::mutex mu;
  bool started = false;  // guarded by mu
  bool closed = false;   // guarded by mu
  Error err;             // guarded by mu; the first error wins

  void finish(const Error& e) {
    {
      std::lock_guard lk(mu);
      if (!err) err = e;
    }
    conns.close();
  }
  void report(std::exception_ptr e) {
    if (!panicLog || !e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      panicLog(ex.what());
    } catch (...) {
      panicLog("unknown failure");
    }
  }
};
using StatePtr = std::shared_ptr<State>;

Task<void> serve(StatePtr s, NetConnPtr raw) {
  auto r = co_await s->handle(s->ctx, std::move(raw));
  if (raw) (void)raw->Close();  // the handler left it with us
  if (!r) co_return;            // a failed handshake: the connection is dropped, and closed
  if (s->closing->IsSet()) co_return;  // closed meanwhile: *r is destroyed, which closes it
  using namespace asio::experimental;
  (void)co_await make_parallel_group(s->conns.async_send(error_code{}, std::move(*r), asio::deferred),
                                     s->closing->AsyncWait())
      .async_wait(wait_for_one(), asio::use_awaitable);
}

Task<void> acceptLoop(StatePtr s) {
  for (;;) {
    auto c = co_await s->listener->Accept();
    if (!c) {
      s->finish(c.error());
      co_return;
    }
    // Each connection's hand-over races the queue against the closing event, and the branches
    // of such a race must not complete on two threads at once: on the listener's executor when
    // one thread runs it (an io thread's), else on a strand of its own.
    const asio::any_io_executor lex = s->listener->GetExecutor();
    const asio::any_io_executor ex = IsSerial(lex) ? lex : asio::any_io_executor(asio::make_strand(lex));
    asio::co_spawn(ex, serve(s, std::move(*c)), [s](std::exception_ptr e) { s->report(e); });
  }
}

class HandleContextListener final : public NetListener {
public:
  explicit HandleContextListener(StatePtr s) : s_(std::move(s)) {}
  ~HandleContextListener() override { (void)Close(); }

  Task<Result<NetConnPtr>> Accept() override {
    auto s = s_;
    bool start = false;
    {
      std::lock_guard lk(s->mu);
      if (!s->started && !s->closed) start = s->started = true;
    }
    if (start) asio::co_spawn(s->listener->GetExecutor(), acceptLoop(s), [s](std::exception_ptr e) { s->report(e); });
    auto [ec, c] = co_await s->conns.async_receive(use_result);
    if (!ec) co_return std::move(c);
    std::lock_guard lk(s->mu);
    co_return std::unexpected(s->err ? s->err : errors::NetClosed());
  }

  Result<void> Close() override {
    auto& s = *s_;
    s.cancel();
    {
      std::lock_guard lk(s.mu);
      s.closed = true;
    }
    s.closing->Set();
    auto r = s.listener->Close();
    // The accept loop ends on the listener's failure; closing the queue here as well means no
    // later hand-over waits for an Accept that will never come.
    s.finish(errors::NetClosed());
    return r;
  }
  Addr ListenAddr() const override { return s_->listener->ListenAddr(); }
  asio::any_io_executor GetExecutor() const override { return s_->listener->GetExecutor(); }

private:
  StatePtr s_;
};

}  // namespace

NetListenerPtr NewHandleContextListener(const Context& ctx, NetListenerPtr&& listener, ConnHandler handle,
                                        std::function<void(const std::string&)> panicLog) {
  return std::make_unique<HandleContextListener>(
      std::make_shared<State>(ctx, std::move(listener), std::move(handle), std::move(panicLog)));
}

}  // namespace lunvo::common::net
