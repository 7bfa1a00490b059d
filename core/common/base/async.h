#pragma once
// The async model of the engine: Asio coroutines on one io_context served by a thread pool.
// A task is co_spawn; a channel is an Asio concurrent channel; a deadline is a timer raced
// against the operation; a Context carries cancellation and a deadline down a call tree.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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
using Channel = asio::experimental::concurrent_channel<void(error_code, T)>;
// A channel that only signals.
using Signal = asio::experimental::concurrent_channel<void(error_code)>;

// Turns an Asio error code into an engine error. operation_aborted and the timer codes map to
// the fixed errors callers test for.
Error FromErrorCode(const error_code& ec);

// The engine's io_context and its thread pool, plus a separate pool for work that must block
// (file I/O, getaddrinfo).
class Runtime {
public:
  explicit Runtime(unsigned threads = std::thread::hardware_concurrency());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }
  void Stop();

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
};

// The process-wide runtime, started on first use.
Runtime& DefaultRuntime();

namespace detail {
// A plain function template, not a capturing lambda: g++ 12 loses by-value captures of lambda
// coroutines, while by-value parameters of a coroutine are copied into its frame reliably.
template <typename F>
Task<std::invoke_result_t<F&>> callOnce(std::shared_ptr<F> f) {
  co_return (*f)();
}
}  // namespace detail

// Runs a function on the blocking pool and resumes the caller (on its own executor) with its
// result. The function is moved to the heap once and shared, so nothing of it lives in a
// coroutine frame that another thread could free first.
template <typename F>
Task<std::invoke_result_t<F&>> RunBlocking(asio::thread_pool& pool, F f) {
  auto shared = std::make_shared<F>(std::move(f));
  co_return co_await asio::co_spawn(pool.get_executor(), detail::callOnce(std::move(shared)),
                                    asio::use_awaitable);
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
class Context {
public:
  using CancelFunc = std::function<void()>;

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
  // Runs fn once when the context ends (at once if it has ended), on whatever thread ends it.
  // The returned stop function prevents a call still pending and says whether it did so.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;
  std::shared_ptr<const void> Value(const void* key) const;

  struct State;

private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Runs op, ending it early (operation cancelled) when ctx ends first; gives the ctx error then.
// Awaits op on a fresh strand of the caller's executor. Asio's parallel groups (the `||` and
// `&&` of awaitable operators) are not safe when their branches complete on two threads at
// once, so every such expression on a multi-threaded executor is awaited through this:
//   co_await OnStrand(Sleep(d) || ctx.Done());
template <typename T>
Task<T> OnStrand(Task<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

// The race runs on a strand of the caller's executor (see OnStrand).
template <typename T>
Task<Result<T>> WithContext(const Context& ctx, Task<Result<T>> op) {
  if (auto e = ctx.Err()) co_return std::unexpected(e);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = [](Context ctx, Task<Result<T>> op) -> Task<Result<T>> {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (std::move(op) || ctx.Done());
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::unexpected(std::get<1>(r) ? std::get<1>(r) : errors::Canceled());
  };
  co_return co_await asio::co_spawn(strand, race(ctx, std::move(op)), asio::use_awaitable);
}

}  // namespace lunvo
