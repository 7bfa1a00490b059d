#pragma once
// The async model of the engine (ARCHITECTURE.md, "Async model"): Asio coroutines on a
// runtime's io threads, each an io_context of its own served by one thread. A connection lives
// on one io thread; work that is not a connection's runs on the control thread; blocking calls
// go to the blocking pool, name look-ups to the look-up pool. A task is co_spawn; a deadline is
// a timer raced against the operation; a Context carries cancellation and a deadline down a
// call tree. What exists only to work around Boost 1.81 and g++ 12 is in asio_workarounds.h.
//
// The contract every async operation of the engine follows:
// - it honours the awaiting coroutine's cancellation (the losing side of `||`), ending promptly
//   with errors::Canceled(), and throws nothing (it starts with QuietCancellation());
// - whoever starts a race owns it and stops the losers; a child context never outlives what
//   made it (CancelFunc is a scope guard);
// - no io thread blocks: blocking calls go through RunBlocking (RunLookup for getaddrinfo);
//   context timers and AfterFunc callbacks run as tasks on an io thread;
// - every io executor runs one handler at a time, so parallel groups (`a || b`) need no strand
//   there (OnStrand gives one only to a caller on any other executor);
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

#include "common/base/asio_workarounds.h"
#include "common/base/error.h"

namespace lunvo {

namespace asio = boost::asio;
using boost::system::error_code;
template <typename T>
using Task = asio::awaitable<T>;

// Boost 1.81 has no default completion token: always pass this one and test the error code.
constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

// Turns an Asio error code into an engine error. operation_aborted, timed_out and eof map to
// the fixed errors callers test for with Is; every other code is kept in the error
// (Error::HasCode), with the code's text as the message.
Error FromErrorCode(const error_code& ec);

// The CPUs this process may run on (its affinity mask; a process pinned with taskset or a
// cgroup cpuset gets fewer than the machine has), at least 1.
unsigned UsableCpus();

// The io threads a runtime gets by default: the usable CPUs, at most kMaxDefaultIoThreads.
inline constexpr unsigned kMaxDefaultIoThreads = 4;
unsigned DefaultIoThreads();

// A runtime: its io threads (one io_context each, run by one thread; a connection's socket waits
// in its thread's reactor and its steps run on that thread), one control thread (an io_context
// of its own for the work that is not a connection's: configuration, providers, the controller,
// the command channel), a blocking pool for file I/O and a small pool for name look-ups.
class Runtime {
public:
  // threads: the io threads (0 counts as 1).
  explicit Runtime(unsigned threads = DefaultIoThreads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The control executor, and its io_context (for sockets and timers made outside the io
  // threads: a connection made from one moves onto an io thread, see NewConnExecutor).
  asio::any_io_executor control();
  asio::any_io_executor executor() { return control(); }
  asio::io_context& io();
  asio::thread_pool& blocking() { return blocking_; }
  // getaddrinfo and the like: capped apart from the blocking pool, so look-ups that hang on a
  // dead resolver never queue file work behind them.
  asio::thread_pool& lookups() { return lookups_; }
  void Stop();

  // The io threads' executors, one per thread.
  const std::vector<asio::any_io_executor>& IoExecutors() const { return ioExecutors_; }
  // The io executor for a new connection or connection task: the calling thread's own when it
  // is one of this runtime's io threads (a dial from a connection's task stays beside it, so a
  // relay's two connections share a thread), else the io threads in turn.
  asio::any_io_executor ConnIo();
  // The io executor of this runtime that the calling thread runs, if any.
  std::optional<asio::any_io_executor> CurrentIo() const;
  // The runtime one of whose io_contexts (io thread or control) runs ex, if any.
  static Runtime* Of(const asio::any_io_executor& ex);

private:
  struct Io;
  std::unique_ptr<Io> control_;
  std::vector<std::unique_ptr<Io>> ios_;
  std::vector<asio::any_io_executor> ioExecutors_;
  std::atomic<unsigned> next_{0};
  // A pool whose queued work the runtime can destroy before its io_contexts' (see ~Runtime).
  struct Pool : asio::thread_pool {
    using asio::thread_pool::thread_pool;
    void ShutDown() { shutdown(); }
  };
  Pool blocking_;
  Pool lookups_;
};

// The process-wide runtime, started on first use. It is never destroyed: its io threads may
// outlast static objects.
Runtime& DefaultRuntime();

// Stops the process-wide runtime's threads, if it was started, and waits for them. A program
// that returns from main (rather than leaving with _exit) calls it first: static objects are
// destroyed on the way out, and a connection or timer still running on an io thread would
// read them as they go.
void StopDefaultRuntime();

// Whether ex runs one handler at a time: an executor of a runtime's io_contexts (each run by
// one thread) or a strand.
bool IsSerial(const asio::any_io_executor& ex);

// The blocking (look-up) pool of the runtime whose io_context runs ex, or of the process-wide
// runtime when no runtime owns it.
asio::thread_pool& BlockingPoolOf(const asio::any_io_executor& ex);
asio::thread_pool& LookupPoolOf(const asio::any_io_executor& ex);

namespace detail {
template <typename T>
struct isResult : std::false_type {};
template <typename T>
struct isResult<Result<T>> : std::true_type {};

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
    // On a strand of the pool: AwaitOn hands a cancellation to the operation's executor, and on
    // the bare pool it could run on another thread while the call ends.
    co_return co_await AwaitOn(asio::make_strand(pool.get_executor()), detail::callOnce(std::move(shared)));
  }
}

// As above, on the blocking pool of the runtime that runs the awaiting coroutine.
template <typename F>
Task<std::invoke_result_t<F&>> RunBlocking(F f) {
  auto& pool = BlockingPoolOf(co_await asio::this_coro::executor);
  co_return co_await RunBlocking(pool, std::move(f));
}

// As RunBlocking, on the look-up pool of the runtime that runs the awaiting coroutine: for
// getaddrinfo and other calls that wait on the network.
template <typename F>
Task<std::invoke_result_t<F&>> RunLookup(F f) {
  auto& pool = LookupPoolOf(co_await asio::this_coro::executor);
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
// gone. Deadline timers run on the process-wide runtime's io thread that made them; callbacks
// registered with AfterFunc are posted, one task each, to its io thread that ends the context;
// made or ended anywhere else, they take those io threads in turn.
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
  // Runs fn once when the context ends (at once if it has ended), as a task posted to an io
  // thread (see above). The returned stop function prevents a call not yet posted and says whether it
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

// Awaits op, a parallel group (the `||` and `&&` of awaitable operators, which are not safe
// when their branches complete on two threads at once):
//   co_await OnStrand(Sleep(d) || ctx.Done());
// On an io thread, the control thread or a strand (IsSerial) op runs in place; on any other
// executor (the blocking pool, an io_context of a test's own) it runs on a fresh strand of it,
// and a cancellation of the awaiting coroutine reaches it there.
template <typename T>
Task<T> OnStrand(Task<T> op) {
  co_await QuietCancellation();
  auto ex = co_await asio::this_coro::executor;
  if (IsSerial(ex)) co_return co_await std::move(op);
  co_return co_await AwaitOn(asio::make_strand(ex), std::move(op));
}

namespace detail {
// The shared state of a WithContext race, run in place on the caller's executor. The context's
// callback may run after the race is over, on another runtime's thread: it reaches the caller's
// executor only through ex, and the race clears ex and the signal's slot as it leaves (returning,
// or destroyed with the caller's runtime), so a late callback holds nothing of a runtime that
// may be gone.
// Its signal and done flag are touched on the caller's executor only (one thread at a time).
struct ContextRace : CancelForward {
  std::mutex mu;
  std::optional<asio::any_io_executor> ex;  // guarded by mu
  bool ended = false;  // the context's end reached op before it returned; on the executor only
};
}  // namespace detail

// Runs op, ending it early (operation cancelled) when ctx ends first; gives the ctx error then.
// op runs as a task of its own on the caller's executor, whose cancellation both the context's
// end and the awaiter's cancellation emit: one hand-off through the queue per call, where a
// parallel group takes several. A caller on an executor that is not serial (IsSerial) runs the
// same on a fresh strand of it.
template <typename T>
Task<Result<T>> WithContext(const Context& ctx, Task<Result<T>> op) {
  co_await QuietCancellation();
  if (auto e = ctx.Err()) co_return std::unexpected(e);
  auto ex = co_await asio::this_coro::executor;
  if (!IsSerial(ex)) co_return co_await AwaitOn(asio::make_strand(ex), WithContext(ctx, std::move(op)));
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
  // and a late callback, or the context dropping its callbacks, would touch an executor whose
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
    const auto recorded = cs.cancelled();  // handed on as op starts (see AwaitOn)
    auto slot = cs.slot();
    detail::forwardCancellation(slot, race, ex);
    auto token = asio::bind_cancellation_slot(race->sig.slot(), asio::as_tuple(asio::use_awaitable));
    out.emplace(co_await asio::co_spawn(ex, detail::runForwarded(std::move(op), race, recorded), token));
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
