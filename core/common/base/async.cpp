#include "common/base/async.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

namespace lunvo {

Error FromErrorCode(const error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::operation_aborted) return errors::Canceled();
  if (ec == asio::error::timed_out) return errors::DeadlineExceeded();
  if (ec == asio::error::eof) return errors::EOF_();
  return Error::New(ec.message());
}

Runtime::Runtime(unsigned threads) : work_(io_.get_executor()), blocking_(4) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { Stop(); }

void Runtime::Stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

Runtime& DefaultRuntime() {
  static Runtime* rt = new Runtime();  // lives for the process; io threads may outlast statics
  return *rt;
}

void LogSpawnError(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "task ended with an exception: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "task ended with an unknown exception\n");
  }
}

Task<bool> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_result);
  co_return !ec;
}

// ---- Context ----

namespace {
// One thread serves every context deadline of the process; it only runs cancellations.
class TimerService {
public:
  TimerService() : work_(io_.get_executor()), thread_([this] { io_.run(); }) { thread_.detach(); }
  asio::io_context& io() { return io_; }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};
TimerService& timers() {
  static TimerService* t = new TimerService();
  return *t;
}
}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  bool cancellable = false;  // Background and value contexts never end on their own

  mutable std::mutex mu;
  Error err;                                            // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 0;                                 // guarded by mu
  std::unique_ptr<asio::steady_timer> timer;            // guarded by mu
  std::function<bool()> stop_parent;                    // guarded by mu

  void cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::function<bool()> stopParent;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      cbs.swap(callbacks);
      stopParent = std::move(stop_parent);
      if (timer) {
        asio::post(timers().io(), [t = std::shared_ptr<asio::steady_timer>(std::move(timer))] { t->cancel(); });
      }
    }
    if (stopParent) stopParent();
    for (auto& [id, cb] : cbs) cb();
  }

  // The nearest ancestor-or-self that can end (value contexts forward to their parent).
  State* endable() {
    State* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }
};

Context::Context() : s_(Background().s_) {}

Context Context::Background() {
  static auto bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->cancellable = true;
  s->deadline = parent.Deadline();
  std::weak_ptr<State> weak = s;
  if (parent.s_->endable()) {
    auto stop = parent.AfterFunc([weak] {
      if (auto c = weak.lock()) c->cancel(Context(c->parent).Err());
    });
    std::lock_guard lk(s->mu);
    if (!s->err) s->stop_parent = std::move(stop);
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(errors::Canceled());
  };
  return {Context(s), cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(
    const Context& parent, std::chrono::steady_clock::time_point deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.s_;
  s->deadline = deadline;
  std::weak_ptr<State> weak = s;
  if (deadline <= std::chrono::steady_clock::now()) {
    s->cancel(errors::ContextDeadline());
    return {ctx, cancel};
  }
  auto timer = std::make_unique<asio::steady_timer>(timers().io(), deadline);
  timer->async_wait([weak](const error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->cancel(errors::ContextDeadline());
  });
  {
    std::lock_guard lk(s->mu);
    if (!s->err) {
      s->timer = std::move(timer);
    } else {
      asio::post(timers().io(), [t = std::shared_ptr<asio::steady_timer>(std::move(timer))] { t->cancel(); });
    }
  }
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             std::chrono::steady_clock::duration d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

Context Context::WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->key = key;
  s->value = std::move(value);
  s->deadline = parent.Deadline();
  return Context(s);
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const { return s_->deadline; }

Error Context::Err() const {
  State* e = s_->endable();
  if (!e) return {};
  std::lock_guard lk(e->mu);
  return e->err;
}

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  State* e = s_->endable();
  if (!e) return [] { return false; };
  std::unique_lock lk(e->mu);
  if (e->err) {
    lk.unlock();
    fn();
    return [] { return false; };
  }
  uint64_t id = e->next_id++;
  e->callbacks.emplace(id, std::move(fn));
  std::weak_ptr<State> weak = e->shared_from_this();
  return [weak, id] {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard lk2(s->mu);
    return s->callbacks.erase(id) > 0;
  };
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

Task<Error> Context::Done() const {
  if (auto e = Err()) co_return e;
  auto ex = co_await asio::this_coro::executor;
  auto sig = std::make_shared<Signal>(ex, 1);
  auto stop = AfterFunc([sig] { sig->try_send(error_code{}); });
  auto [ec] = co_await sig->async_receive(use_result);
  stop();
  co_return ec ? Error() : Err();
}

}  // namespace lunvo
