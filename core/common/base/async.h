#pragma once
// The async model of the engine: Asio coroutines on one io_context served by a thread pool.
// A task is co_spawn; a channel is an Asio concurrent channel; a deadline is a timer raced
// against the operation; a Context carries cancellation and a deadline down a call tree.
//
// The contract every async operation of the engine follows:
// - it honours the awaiting coroutine's cancellation (the losing side of `||`), ending promptly
//   with errors::Canceled(), and throws nothing (it starts with QuietCancellation());
// - whoever starts a race owns it and stops the losers; a child context never outlives what
//   made it (CancelFunc is a scope guard);
// - no io thread blocks: blocking calls go through RunBlocking; context timers and AfterFunc
//   callbacks run as tasks on the io_context;
// - parallel groups (`a || b`, `a && b`) are awaited on a strand (OnStrand);
// - errors made from an Asio or OS error code keep their kind.

#include <chrono>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base/channel.h"
#include "common/base/error.h"

namespace lunvo {

namespace asio = boost::asio;
using boost::system::error_code;
template <typename T>
using Task = asio::awaitable<T>;

// Boost 1.81 has no default completion token: always pass this one and test the error code.
constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

// A channel of T values (Go's chan T). Thread-safe; capacity is given at construction.
template <typename T>
using Channel = BasicChannel<T>;
// A channel that only signals.
using Signal = BasicChannel<>;

// Turns an Asio error code into an engine error. operation_aborted, timed_out and eof map to
// the fixed errors callers test for with Is; every other code is kept in the error
// (Error::HasCode), with the code's text as the message.
Error FromErrorCode(const error_code& ec);

// The engine's io_context and its thread pool, its connection shards (io_contexts served by one
// thread each, where connections' strands live: see ConnShard), plus a separate pool for work
// that must block (file I/O, getaddrinfo).
// The CPUs this process may run on (its affinity mask; a process pinned with taskset or a
// cgroup cpuset gets fewer than the machine has), at least 1.
unsigned UsableCpus();

// The io threads a runtime gets by default: the usable CPUs, at most kMaxDefaultIoThreads.
// Every thread of the pool waits on the one io_context; a handler queued while threads sleep
// wakes one of them, so with many threads most short steps of a connection cost a futex wake
// and a switch to another core. Four threads keep short connections and datagrams about twice
// as fast as sixteen on a 16-CPU machine, and bulk transfers as fast.
inline constexpr unsigned kMaxDefaultIoThreads = 4;
unsigned DefaultIoThreads();

class Runtime {
public:
  // threads: the shared pool's threads, and as many connection shards.
  explicit Runtime(unsigned threads = DefaultIoThreads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }
  void Stop();

  // The executor for a new connection's strand: one of the runtime's connection shards, each an
  // io_context of its own served by one thread. Called on a shard's thread (a connection dialled
  // from another connection's task), it gives that shard, so the two connections of a relay
  // share a thread and hand nothing to each other across threads; from anywhere else, the next
  // shard in turn.
  asio::any_io_executor ConnShard();
  // The next connection shard in turn, wherever it is called from: for long-lived workers that
  // are to spread over the shards.
  asio::any_io_executor NextShard();
  // Whether ctx is one of this runtime's connection shards.
  bool IsShard(const asio::execution_context* ctx) const;

private:
  // An io_context whose services can be shut down before any of the runtime's io_contexts is
  // destroyed: a task still queued on one may hold sockets and timers of another.
  struct Io : asio::io_context {
    using asio::io_context::io_context;
    void ShutDown() { shutdown(); }
  };
  struct Shard;
  Io io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<unsigned> nextShard_{0};
  asio::thread_pool blocking_;
};

// The executor a new connection's strand is made on, given the io executor it was asked for:
// a connection shard when io is a runtime's own io_context (see Runtime::ConnShard), else io.
asio::any_io_executor ConnIoExecutor(const asio::any_io_executor& io);
// The same, but always the next shard in turn (Runtime::NextShard).
asio::any_io_executor SpreadIoExecutor(const asio::any_io_executor& io);
// Whether work on a and on b runs on one and the same thread: both sit on one connection shard.
bool OnOneShard(const asio::any_io_executor& a, const asio::any_io_executor& b);

// The process-wide runtime, started on first use. It is never destroyed: its io threads may
// outlast static objects.
Runtime& DefaultRuntime();

// Stops the process-wide runtime's threads, if it was started, and waits for them. A program
// that returns from main (rather than leaving with _exit) calls it first: static objects are
// destroyed on the way out, and a connection or timer still running on an io thread would
// read them as they go.
void StopDefaultRuntime();

namespace detail {
// Whether ex is a strand that the calling thread is running now.
inline bool onCallersStrand(const asio::any_io_executor& ex) {
  const auto* s = ex.target<asio::strand<asio::any_io_executor>>();
  return s != nullptr && s->running_in_this_thread();
}

// The forwarding state of AwaitOn; touched only on the executor the operation runs on.
struct CancelForward {
  asio::cancellation_signal sig;
  bool done = false;
};
// Forwards the awaiter's cancellation (arriving on slot, from any thread) to fwd->sig on ex,
// the executor the operation runs on, until the operation is done.
template <typename Executor>
void forwardCancellation(asio::cancellation_slot slot, std::shared_ptr<CancelForward> fwd, Executor ex) {
  if (!slot.is_connected()) return;
  slot.assign([fwd = std::move(fwd), ex](asio::cancellation_type t) {
    asio::dispatch(ex, [fwd, t] {
      if (!fwd->done) fwd->sig.emit(t);
    });
  });
}
template <typename T>
Task<T> runForwarded(Task<T> op, std::shared_ptr<CancelForward> fwd) {
  co_await asio::this_coro::throw_if_cancelled(false);
  struct MarkDone {
    CancelForward& f;
    ~MarkDone() { f.done = true; }
  } mark{*fwd};
  co_return co_await std::move(op);
}
}  // namespace detail

// Awaits op on ex (a strand, a pool), forwarding the awaiter's cancellation to it. Asio 1.81's
// co_spawn forwards a cancellation that arrives on another thread by posting a raw pointer to
// the operation's signal, which the operation may already have freed when the post runs; here
// the cancellation travels through shared state and is dropped once op has ended. Exceptions
// from op are rethrown to the awaiter.
template <typename Executor, typename T>
Task<T> AwaitOn(Executor ex, Task<T> op) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto fwd = std::make_shared<detail::CancelForward>();
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  detail::forwardCancellation(slot, fwd, ex);
  auto token = asio::bind_cancellation_slot(fwd->sig.slot(), asio::as_tuple(asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    auto [e] = co_await asio::co_spawn(ex, detail::runForwarded(std::move(op), fwd), token);
    if (slot.is_connected()) slot.clear();
    if (e) std::rethrow_exception(e);
  } else {
    auto [e, r] = co_await asio::co_spawn(ex, detail::runForwarded(std::move(op), fwd), token);
    if (slot.is_connected()) slot.clear();
    if (e) std::rethrow_exception(e);
    co_return std::move(r);
  }
}

// The blocking pool of the runtime whose io_context runs ex, or of the process-wide runtime
// when no live Runtime owns it.
asio::thread_pool& BlockingPoolOf(const asio::any_io_executor& ex);

// Makes the awaiting coroutine's thread of execution return from awaits after a cancellation
// instead of throwing operation_aborted at its next co_await. Every operation of ours that
// awaits Asio directly starts with `co_await QuietCancellation();`: cancelled operations end
// with errors::Canceled(), never with an exception.
inline auto QuietCancellation() { return asio::this_coro::throw_if_cancelled(false); }

namespace detail {
template <typename T>
struct isResult : std::false_type {};
template <typename T>
struct isResult<Result<T>> : std::true_type {};

// A plain function template, not a capturing lambda: g++ 12 loses by-value captures of lambda
// coroutines, while by-value parameters of a coroutine are copied into its frame reliably.
template <typename F>
Task<std::invoke_result_t<F&>> callOnce(std::shared_ptr<F> f) {
  co_return (*f)();
}

// Where a blocking call leaves its result for an awaiter that may have stopped waiting.
template <typename R>
struct BlockingOutcome {
  explicit BlockingOutcome(const asio::any_io_executor& ex) : ready(ex, 1) {}
  std::mutex mu;
  std::optional<R> value;  // guarded by mu
  Signal ready;
};
}  // namespace detail

// Runs a function on the blocking pool and resumes the caller (on its own executor) with its
// result. The function is moved to the heap once and shared, so nothing of it lives in a
// coroutine frame that another thread could free first. When the function gives a Result, a
// cancelled awaiter resumes at once with errors::Canceled() and the call finishes unobserved
// (its result is dropped); any other function is awaited to its end.
template <typename F>
Task<std::invoke_result_t<F&>> RunBlocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto shared = std::make_shared<F>(std::move(f));
  if constexpr (detail::isResult<R>::value) {
    co_await QuietCancellation();
    auto outcome = std::make_shared<detail::BlockingOutcome<R>>(co_await asio::this_coro::executor);
    asio::post(pool.get_executor(), [shared, outcome] {
      R r = (*shared)();
      {
        std::lock_guard lk(outcome->mu);
        outcome->value.emplace(std::move(r));
      }
      outcome->ready.try_send(error_code{});
    });
    auto [ec] = co_await outcome->ready.async_receive(use_result);
    std::lock_guard lk(outcome->mu);
    if (ec || !outcome->value) co_return R(std::unexpected(errors::Canceled()));
    co_return std::move(*outcome->value);
  } else {
    co_return co_await AwaitOn(pool.get_executor(), detail::callOnce(std::move(shared)));
  }
}

// As above, on the blocking pool of the runtime that runs the awaiting coroutine.
template <typename F>
Task<std::invoke_result_t<F&>> RunBlocking(F f) {
  auto& pool = BlockingPoolOf(co_await asio::this_coro::executor);
  co_return co_await RunBlocking(pool, std::move(f));
}

// Runs a coroutine to completion on ex and blocks the calling thread for its result. For tests
// and for the few callers outside the async world; never call it from an io thread.
template <typename T>
T RunSync(asio::any_io_executor ex, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(ex, std::move(task), [&p](std::exception_ptr e, auto... v) {
    if (e) {
      p.set_exception(e);
    } else if constexpr (sizeof...(v) == 1) {
      p.set_value(std::move(v)...);
    }
  });
  return f.get();
}
inline void RunSync(asio::any_io_executor ex, Task<void> task) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::co_spawn(ex, std::move(task), [&p](std::exception_ptr e) {
    if (e) p.set_exception(e); else p.set_value();
  });
  f.get();
}

// Completion handler for co_spawn that logs an escaped exception instead of losing it.
void LogSpawnError(std::exception_ptr e);
inline constexpr auto logOnError = [](std::exception_ptr e) { LogSpawnError(e); };

// Sleeps for d; returns false when the wait was cancelled.
Task<bool> Sleep(std::chrono::steady_clock::duration d);

// Go's context.Context: a cancellation signal with an optional deadline and values, passed
// down a call tree. A Context is a cheap shared handle; a child ends when its parent ends.
//
// Lifetimes: a child never outlives what made it. Its CancelFunc is a scope guard: calling it
// or destroying it ends the child, and ending (or dropping every handle of) the child
// unregisters it from its parent, so a long-lived parent holds nothing of children that are
// gone. Deadline timers run on the io_context; callbacks registered with AfterFunc are posted
// to the io_context when the context ends, so one slow callback delays no other.
class Context {
public:
  struct State;

  // Ends the context it was made with when called (idempotent) and when destroyed. Movable,
  // not copyable: whoever holds it owns the child's lifetime.
  class CancelFunc {
  public:
    CancelFunc() = default;
    CancelFunc(std::nullptr_t) {}
    explicit CancelFunc(std::weak_ptr<State> s) : s_(std::move(s)), armed_(true) {}
    CancelFunc(CancelFunc&& o) noexcept : s_(std::move(o.s_)), armed_(std::exchange(o.armed_, false)) {}
    CancelFunc& operator=(CancelFunc&& o) noexcept {
      if (this != &o) {
        (*this)();
        s_ = std::move(o.s_);
        armed_ = std::exchange(o.armed_, false);
      }
      return *this;
    }
    CancelFunc(const CancelFunc&) = delete;
    CancelFunc& operator=(const CancelFunc&) = delete;
    ~CancelFunc() { (*this)(); }
    // Ends the context; later calls do nothing.
    void operator()();
    // False once called, moved from or made from nullptr.
    explicit operator bool() const { return armed_; }

  private:
    std::weak_ptr<State> s_;
    bool armed_ = false;
  };

  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     std::chrono::steady_clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::steady_clock::duration d);
  static Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

  Context();  // Background
  // The earliest deadline of this context and its ancestors.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // Absent while the context runs; errors::Canceled() or errors::ContextDeadline() after.
  Error Err() const;
  bool IsDone() const { return static_cast<bool>(Err()); }
  // Completes when the context ends, giving Err(). Cancelling the awaiting operation (for
  // example the losing side of `||`) ends the wait early with an absent error.
  Task<Error> Done() const;
  // Runs fn once when the context ends (at once if it has ended), as a task posted to the
  // io_context. The returned stop function prevents a call not yet posted and says whether it
  // did so.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;
  std::shared_ptr<const void> Value(const void* key) const;

  // The number of callbacks and children registered on this context and not yet run or gone:
  // what a long-lived context holds on behalf of others.
  size_t RegisteredForTest() const;

private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Awaits op on a fresh strand of the caller's executor. Asio's parallel groups (the `||` and
// `&&` of awaitable operators) are not safe when their branches complete on two threads at
// once, so every such expression on a multi-threaded executor is awaited through this:
//   co_await OnStrand(Sleep(d) || ctx.Done());
// A cancellation of the awaiting coroutine reaches op on the strand.
// A caller that already runs on a strand awaits op in place: its completions resume through
// that strand, one at a time, and a second strand and task would only add a hand-off through
// the io_context (a wake-up of another thread) to every call.
template <typename T>
Task<T> OnStrand(Task<T> op) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  if (detail::onCallersStrand(ex)) co_return co_await std::move(op);
  auto strand = asio::make_strand(ex);
  co_return co_await AwaitOn(strand, std::move(op));
}

namespace detail {
// The shared state of a WithContext race run in place on the caller's strand. The context's
// callback may run after the race is over, on another runtime's thread: it reaches the caller's
// executor only through ex, and the race clears ex and the signal's slot as it leaves (returning,
// or destroyed with the caller's runtime), so a late callback holds nothing of a runtime that
// may be gone.
// Its signal and done flag are touched on the caller's strand only.
struct ContextRace : CancelForward {
  std::mutex mu;
  std::optional<asio::any_io_executor> ex;  // guarded by mu
  bool ended = false;  // the context's end reached op before it returned; on the strand only
};
}  // namespace detail

// Runs op, ending it early (operation cancelled) when ctx ends first; gives the ctx error then.
// On the caller's strand op runs in place, as a task of its own on that strand whose
// cancellation both the context's end and the awaiter's cancellation emit: one hand-off through
// the queue per call, where a parallel group takes several. Elsewhere the race runs through
// OnStrand.
template <typename T>
Task<Result<T>> WithContext(const Context& ctx, Task<Result<T>> op) {
  co_await QuietCancellation();
  if (auto e = ctx.Err()) co_return std::unexpected(e);
  auto ex = co_await asio::this_coro::executor;
  if (!detail::onCallersStrand(ex)) {
    auto race = [](Context ctx, Task<Result<T>> op) -> Task<Result<T>> {
      using namespace asio::experimental::awaitable_operators;
      co_await QuietCancellation();
      auto r = co_await (std::move(op) || ctx.Done());
      if (r.index() == 0) co_return std::move(std::get<0>(r));
      co_return std::unexpected(std::get<1>(r) ? std::get<1>(r) : errors::Canceled());
    };
    co_return co_await OnStrand(race(ctx, std::move(op)));
  }
  auto race = std::make_shared<detail::ContextRace>();
  race->ex = ex;
  auto stop = ctx.AfterFunc([race] {
    std::lock_guard lk(race->mu);
    if (race->ex) {
      asio::post(*race->ex, [race] {
        if (race->done) return;
        race->ended = true;
        race->sig.emit(asio::cancellation_type::all);
      });
    }
  });
  // Whether the race returns or its frame is destroyed with the caller's runtime (a task still
  // suspended when its io_context goes), it leaves the context nothing of that runtime: the
  // spawn's cancellation handler in the signal's slot and ex both hold the caller's executor,
  // and a late callback, or the context dropping its callbacks, would touch a strand whose
  // service is gone.
  struct Leave {
    detail::ContextRace& race;
    std::function<bool()>& stop;
    ~Leave() {
      race.sig.slot().clear();
      {
        std::lock_guard lk(race.mu);
        race.ex.reset();
      }
      (void)stop();
    }
  };
  std::optional<std::tuple<std::exception_ptr, Result<T>>> out;
  {
    Leave leave{*race, stop};
    auto cs = co_await asio::this_coro::cancellation_state;
    auto slot = cs.slot();
    detail::forwardCancellation(slot, race, ex);
    auto token = asio::bind_cancellation_slot(race->sig.slot(), asio::as_tuple(asio::use_awaitable));
    out.emplace(co_await asio::co_spawn(ex, detail::runForwarded(std::move(op), race), token));
    if (slot.is_connected()) slot.clear();
  }
  auto& [e, r] = *out;
  if (e) std::rethrow_exception(e);
  // Once the context's end has reached op, the context has won, whatever op made of it: what it
  // gives then (a connection that got through at the last moment) is dropped.
  if (race->ended || !r) {
    if (auto err = ctx.Err()) co_return std::unexpected(err);
  }
  co_return std::move(r);
}

}  // namespace lunvo
