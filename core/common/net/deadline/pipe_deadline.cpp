#include "common/net/deadline/pipe_deadline.h"

namespace lunvo::common::net::deadline {

struct PipeDeadline::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)), cancel(std::make_shared<Event>(ex)) {}
  asio::any_io_executor ex;
  std::mutex mu;
  std::unique_ptr<asio::steady_timer> timer;  // guarded by mu
  EventPtr cancel;                            // guarded by mu
  uint64_t generation = 0;                    // guarded by mu; a timer of an older one is stale
};

PipeDeadline::PipeDeadline(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

PipeDeadline::~PipeDeadline() {
  std::lock_guard lk(s_->mu);
  if (s_->timer) s_->timer->cancel();  // releases the handler's hold on the state
}

void PipeDeadline::Set(Deadline t) {
  auto& s = *s_;
  std::lock_guard lk(s.mu);
  // A timer that already fired but whose handler has not run yet is stale from here on: it
  // sees another generation and leaves the signal alone, so nothing waits on it here.
  if (s.timer) {
    s.timer->cancel();
    s.timer.reset();
  }
  ++s.generation;
  bool closed = s.cancel->IsSet();
  if (t == kNoDeadline) {
    if (closed) s.cancel = std::make_shared<Event>(s.ex);
    return;
  }
  if (t > std::chrono::steady_clock::now()) {
    if (closed) s.cancel = std::make_shared<Event>(s.ex);
    s.timer = std::make_unique<asio::steady_timer>(s.ex, t);
    s.timer->async_wait([st = s_, gen = s.generation, ev = s.cancel](const error_code& ec) {
      if (ec) return;
      std::lock_guard lk2(st->mu);
      if (st->generation == gen) ev->Set();
    });
    return;
  }
  if (!closed) s.cancel->Set();
}

EventPtr PipeDeadline::Wait() const {
  std::lock_guard lk(s_->mu);
  return s_->cancel;
}

}  // namespace lunvo::common::net::deadline
