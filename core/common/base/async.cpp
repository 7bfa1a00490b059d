#include "common/base/async.h"
#include "common/base/pool_sizes.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#include <boost/asio/strand.hpp>

namespace lunvo {

Error FromErrorCode(const error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::operation_aborted) return errors::Canceled();
  if (ec == asio::error::timed_out) return errors::DeadlineExceeded();
  if (ec == asio::error::eof) return errors::EOF_();
  return Error::FromCode(ec.message(), ec);
}

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned DefaultIoThreads() { return std::min(UsableCpus(), kMaxDefaultIoThreads); }

namespace {
// Marks an io_context as a runtime's and names its owner, so the runtime is found from any
// executor of it (Runtime::Of) without a registry of its own.
struct OwnerService : asio::execution_context::service {
  using key_type = OwnerService;
  static inline asio::execution_context::id id;
  explicit OwnerService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}
  Runtime* owner = nullptr;  // set once, before the io_context runs anything
};
}  // namespace

// One io_context of a runtime with the thread that runs it.
struct Runtime::Io : asio::io_context {
  explicit Io(Runtime* o) : asio::io_context(1), work(get_executor()) {
    asio::use_service<OwnerService>(*this).owner = o;
    // The reactor is made now, so the descriptors a runtime holds do not grow with its first
    // connections.
    asio::steady_timer warm(*this);
  }
  void Start() {
    thread = std::thread([this] { run(); });
  }
  void ShutDown() { shutdown(); }
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

Runtime::Runtime(unsigned threads) : blocking_(kBlockingPoolThreads), lookups_(kLookupPoolThreads) {
  if (threads == 0) threads = 1;
  control_ = std::make_unique<Io>(this);
  ios_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    ios_.push_back(std::make_unique<Io>(this));
    ioExecutors_.push_back(ios_.back()->get_executor());
  }
  control_->Start();
  for (auto& io : ios_) io->Start();
}

Runtime::~Runtime() {
  Stop();
  // Work still queued on the pools goes first: destroying it hands the coroutines that await it
  // to their io_contexts, and those coroutines hold strands of the pools, which must outlive
  // them (the pools themselves are destroyed last, after the loop below).
  blocking_.ShutDown();
  lookups_.ShutDown();
  // What is still queued is destroyed now, while every io_context of the runtime is still
  // there: a task queued on one may hold sockets and timers of another. The tasks destroyed in
  // the first round post their connections' closes and their timers' cancels to those objects'
  // own io_contexts, holding nothing of any other; the second round destroys those.
  for (int round = 0; round < 2; ++round) {
    control_->ShutDown();
    for (auto& io : ios_) io->ShutDown();
  }
}

asio::any_io_executor Runtime::control() { return control_->get_executor(); }

asio::io_context& Runtime::io() { return *control_; }

std::optional<asio::any_io_executor> Runtime::CurrentIo() const {
  for (const auto& io : ios_) {
    if (io->get_executor().running_in_this_thread()) return asio::any_io_executor(io->get_executor());
  }
  return std::nullopt;
}

asio::any_io_executor Runtime::ConnIo() {
  if (auto here = CurrentIo()) return *here;
  unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % unsigned(ios_.size());
  return ioExecutors_[i];
}

Runtime* Runtime::Of(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<OwnerService>(ctx)) return nullptr;
  return asio::use_service<OwnerService>(ctx).owner;
}

bool IsSerial(const asio::any_io_executor& ex) {
  return Runtime::Of(ex) != nullptr || ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

asio::thread_pool& BlockingPoolOf(const asio::any_io_executor& ex) {
  if (Runtime* rt = Runtime::Of(ex)) return rt->blocking();
  return DefaultRuntime().blocking();
}

asio::thread_pool& LookupPoolOf(const asio::any_io_executor& ex) {
  if (Runtime* rt = Runtime::Of(ex)) return rt->lookups();
  return DefaultRuntime().lookups();
}

void Runtime::Stop() {
  control_->work.reset();
  control_->stop();
  for (auto& io : ios_) {
    io->work.reset();
    io->stop();
  }
  if (control_->thread.joinable()) control_->thread.join();
  for (auto& io : ios_) {
    if (io->thread.joinable()) io->thread.join();
  }
  blocking_.stop();
  blocking_.join();
  lookups_.stop();
  lookups_.join();
}

namespace {
std::atomic<Runtime*> defaultRuntime{nullptr};
}  // namespace

Runtime& DefaultRuntime() {
  static Runtime* rt = [] {
    auto* r = new Runtime();  // lives for the process; io threads may outlast statics
    defaultRuntime.store(r, std::memory_order_release);
    return r;
  }();
  return *rt;
}

void StopDefaultRuntime() {
  if (auto* rt = defaultRuntime.load(std::memory_order_acquire)) rt->Stop();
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
  co_await QuietCancellation();
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_result);
  co_return !ec;
}

// ---- Context ----

namespace {
// Deadline timers and AfterFunc callbacks run on the process-wide runtime's io threads: a
// context has no executor of its own, and one slow callback must delay no other. Made on one of
// those threads (a connection's task setting a deadline, a context ending there), they stay on
// it: the timer is set, cancelled and done with on one thread. Made anywhere else (another
// runtime may go away before its contexts do), they take the io threads in turn.
asio::any_io_executor contextExecutor() { return DefaultRuntime().ConnIo(); }
}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  bool cancellable = false;  // Background and value contexts never end on their own

  mutable std::mutex mu;
  Error err;  // guarded by mu
  // Run inline when the context ends: internal, cheap and non-blocking (children, Done waits,
  // and the posting of AfterFunc callbacks).
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 0;                                 // guarded by mu
  std::shared_ptr<asio::steady_timer> timer;            // guarded by mu
  std::function<bool()> stop_parent;                    // guarded by mu

  ~State() {
    // Dropped without being ended (every handle and its guard gone): leave the parent's list.
    if (stop_parent) stop_parent();
    if (timer) asio::post(timer->get_executor(), [t = timer] { t->cancel(); });
  }

  void cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::function<bool()> stopParent;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      cbs.swap(callbacks);
      stopParent = std::move(stop_parent);
      stop_parent = nullptr;
      t = std::move(timer);
    }
    if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
    if (stopParent) stopParent();
    for (auto& [id, cb] : cbs) cb();
  }

  // Registers fn to run inline when this context ends; runs it now when it has ended. The
  // returned function unregisters it and says whether it was still registered.
  std::function<bool()> onDone(std::function<void()> fn) {
    std::unique_lock lk(mu);
    if (err) {
      lk.unlock();
      fn();
      return [] { return false; };
    }
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    std::weak_ptr<State> weak = shared_from_this();
    return [weak, id] {
      auto s = weak.lock();
      if (!s) return false;
      std::lock_guard lk2(s->mu);
      return s->callbacks.erase(id) > 0;
    };
  }

  // The nearest ancestor-or-self that can end (value contexts forward to their parent).
  State* endable() {
    State* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }
};

void Context::CancelFunc::operator()() {
  if (!armed_) return;
  armed_ = false;
  if (auto c = s_.lock()) c->cancel(errors::Canceled());
  s_.reset();
}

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
  if (State* pe = parent.s_->endable()) {
    // The parent holds the child only weakly, and the child leaves the parent's list when it
    // ends or goes away.
    auto stop = pe->onDone([weak] {
      if (auto c = weak.lock()) c->cancel(Context(c->parent).Err());
    });
    std::lock_guard lk(s->mu);
    if (!s->err) s->stop_parent = std::move(stop);
  }
  return {Context(s), CancelFunc(weak)};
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
    return {ctx, std::move(cancel)};
  }
  auto timer = std::make_shared<asio::steady_timer>(contextExecutor(), deadline);
  timer->async_wait([weak](const error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->cancel(errors::ContextDeadline());
  });
  {
    std::lock_guard lk(s->mu);
    if (!s->err) {
      s->timer = timer;
      timer = nullptr;
    }
  }
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  return {ctx, std::move(cancel)};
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
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  return e->onDone([shared] { asio::post(contextExecutor(), [shared] { (*shared)(); }); });
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

size_t Context::RegisteredForTest() const {
  State* e = s_->endable();
  if (!e) return 0;
  std::lock_guard lk(e->mu);
  return e->callbacks.size();
}

Task<Error> Context::Done() const {
  co_await QuietCancellation();
  if (auto e = Err()) co_return e;
  State* e = s_->endable();
  if (!e) {
    // Never ends: wait until the awaiter is cancelled.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    (void)co_await forever.async_wait(use_result);
    co_return Error();
  }
  auto ex = co_await asio::this_coro::executor;
  auto sig = std::make_shared<Signal>(ex, 1);
  // The callback leaves the context however the wait ends, also when this frame is destroyed
  // with its runtime: it holds the channel, and a context ending later would complete a wait
  // on a runtime that is gone.
  struct Unregister {
    std::function<bool()> stop;
    ~Unregister() { stop(); }
  } unregister{e->onDone([sig] { sig->try_send(error_code{}); })};
  auto [ec] = co_await sig->async_receive(use_result);
  co_return ec ? Error() : Err();
}

}  // namespace lunvo
